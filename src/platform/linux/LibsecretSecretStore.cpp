// GLib's headers use "signals" as a name, which Qt's headers define as a keyword: GLib first.
#include <libsecret/secret.h>

#include "platform/linux/LibsecretSecretStore.h"

#include "platform/linux/NullSecretStore.h"

namespace platform {

namespace {

// A lookup must name these attributes with string values. With SECRET_SCHEMA_NONE the schema's
// name is part of the match as well, so items stored under another schema with equal attributes
// are not found. The entry with the null name ends the attribute list.
const SecretSchema kGenericSchema = {"com.quor.remote.GenericPassword",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// libsecret owns this schema, so it is not freed. Its "port" attribute is an integer, which is why
// the calls below pass the port as a plain int among strings.
const SecretSchema* networkSchema() {
    return secret_get_schema(SECRET_SCHEMA_TYPE_COMPAT_NETWORK);
}

// The status of a failed read in the keychain's numbering: a dismissed prompt is a cancel,
// a collection that stays locked is a refused access.
int32_t statusOf(const GError* error) {
    // GError codes are unique only within their domain, so both are compared.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return SecretStore::kUserCanceled;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return SecretStore::kAuthFailed;
    return SecretStore::kNotAvailable;
}

}  // namespace

// Probes for the service once. The store it returns holds no connection or other state.
std::shared_ptr<LibsecretSecretStore> LibsecretSecretStore::connect() {
    GError* error = nullptr;
    // Opening the session here makes a service that can't set one up fail now, not at the first
    // password call.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return nullptr;
    }
    // libsecret keeps its own reference to the shared service; the password calls use it.
    g_object_unref(service);
    return std::make_shared<LibsecretSecretStore>();
}

// Tells whether an item exists without reading its secret. A failed search counts as "not found".
bool LibsecretSecretStore::hasGeneric(const QString& service, const QString& account) {
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* error = nullptr;
    // Without the unlock flag the search raises no prompt, and a locked item is still found. One
    // match is enough, so the flag for all matches is left out too.
    GList* found =
        secret_password_search_sync(&kGenericSchema, SECRET_SEARCH_NONE, nullptr, &error, "service",
                                    s.constData(), "account", a.constData(), nullptr);
    g_clear_error(&error);
    const bool any = found != nullptr;
    // The list and the items in it belong to the caller; an empty list is null, which this call
    // accepts.
    g_list_free_full(found, g_object_unref);
    return any;
}

SecretStore::LoadResult LibsecretSecretStore::loadGeneric(const QString& service,
                                                          const QString& account) {
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(&kGenericSchema, nullptr, &error, "service",
                                           s.constData(), "account", a.constData(), nullptr);
    // The lookup returns null both for a failure and for a missing item, so the error has to be
    // looked at first.
    if (error) {
        LoadResult result{std::nullopt, statusOf(error)};
        g_error_free(error);
        return result;
    }
    if (!value)
        return {std::nullopt, kItemNotFound};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies the bytes while the value still owns them. The explicit length keeps zero bytes
    // inside a secret, where a C string would end early.
    QByteArray data(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return {std::move(data), kSuccess};
}

// Reports nothing to the caller: a missing item and a failed removal look the same.
void LibsecretSecretStore::deleteGeneric(const QString& service, const QString& account) {
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* error = nullptr;
    secret_password_clear_sync(&kGenericSchema, nullptr, &error, "service", s.constData(),
                               "account", a.constData(), nullptr);
    g_clear_error(&error);
}

// An item has to match all four attributes to be removed, so a login for the same server on
// another port stays.
void LibsecretSecretStore::deleteInternetPasswords(const QString& server, int port,
                                                   const QString& protocol,
                                                   const QString& account) {
    // The calls take raw pointers into these arrays, so they are kept in locals that outlive the
    // call.
    const QByteArray host = server.toUtf8(), proto = protocol.toUtf8(), user = account.toUtf8();
    GError* error = nullptr;
    secret_password_clear_sync(networkSchema(), nullptr, &error, "server", host.constData(), "port",
                               port, "protocol", proto.constData(), "user", user.constData(),
                               nullptr);
    g_clear_error(&error);
}

// An item in the default collection with the same four attributes is updated, not doubled. A
// failure to store is dropped silently.
void LibsecretSecretStore::addInternetPassword(const InternetPassword& item) {
    const QByteArray host = item.server.toUtf8(), proto = item.protocol.toUtf8(),
                     user = item.account.toUtf8(), label = item.label.toUtf8();
    SecretValue* value =
        secret_value_new(item.secret.constData(), item.secret.size(), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(networkSchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                      value, nullptr, &error, "server", host.constData(), "port",
                                      item.port, "protocol", proto.constData(), "user",
                                      user.constData(), nullptr);
    g_clear_error(&error);
    secret_value_unref(value);
}

// The result is never null, so callers need no check. The choice is made once per call: a
// NullSecretStore handed out here stays empty even if a service starts later.
std::shared_ptr<SecretStore> makeSystemSecretStore() {
    if (auto store = LibsecretSecretStore::connect())
        return store;
    return std::make_shared<NullSecretStore>();
}

}  // namespace platform
