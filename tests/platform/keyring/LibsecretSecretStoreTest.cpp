// Runs inside a private session bus with GNOME Keyring (tests/fixtures/with-secret-service).

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "platform/linux/LibsecretSecretStore.h"

namespace {

// How an older installation kept its generic items: the same schema the store reads.
const SecretSchema kOlderSchema = {"com.quor.remote.GenericPassword",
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

// The attributes are name and value pairs ended by a null pointer. A failed ASSERT returns from
// this helper only, so the calling test goes on and fails at its own checks.
void putOlderItem(const char* service, const char* account, const char* data) {
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&kOlderSchema, SECRET_COLLECTION_DEFAULT, "older item",
                                           data, nullptr, &error, "service", service, "account",
                                           account, nullptr))
        << (error ? error->message : "");
}

// The screen-sharing items with these attributes, as label and secret.
std::vector<std::pair<std::string, std::string>> screenSharingItems(const char* server, int port,
                                                                    const char* user) {
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL only one match would come back, and a leftover duplicate would go
    // unseen. The secrets are loaded with the search, so that each can be read from its item
    // below. The port goes in as an int, as this schema stores it as a number.
    GList* items = secret_password_search_sync(
        secret_get_schema(SECRET_SCHEMA_TYPE_COMPAT_NETWORK),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error, "server", server, "port", port, "protocol", "vnc ", "user", user, nullptr);
    // A failed search leaves a null list, which is an empty one to GLib, so the caller gets no
    // items and its size check fails.
    g_clear_error(&error);
    std::vector<std::pair<std::string, std::string>> found;
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_RETRIEVABLE(l->data);
        gchar* label = secret_retrievable_get_label(item);
        SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
        // Both strings are copied here, so the value and the label can be given up right after. An
        // item whose secret could not be read is still listed, with an empty one.
        found.emplace_back(label, value ? secret_value_get_text(value) : "");
        if (value)
            secret_value_unref(value);
        g_free(label);
    }
    // Drops the reference held on each item as well as the list itself.
    g_list_free_full(items, g_object_unref);
    return found;
}

TEST(LibsecretSecretStore, ConnectsToTheRunningService) {
    ASSERT_NE(platform::LibsecretSecretStore::connect(), nullptr);
    auto store = platform::makeSystemSecretStore();
    // The factory returns the general type, so the cast tells which store it chose: it gives null
    // for any other kind.
    EXPECT_NE(dynamic_cast<platform::LibsecretSecretStore*>(store.get()), nullptr);
}

TEST(LibsecretSecretStore, FindsReadsAndDeletesOlderItems) {
    auto store = platform::LibsecretSecretStore::connect();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->hasGeneric("com.quor.remote.device-cred", "studio"));
    // A missing item is told apart by its status as well as by having no data.
    auto missing = store->loadGeneric("com.quor.remote.device-cred", "studio");
    EXPECT_FALSE(missing.data);
    EXPECT_EQ(missing.status, platform::SecretStore::kItemNotFound);

    putOlderItem("com.quor.remote.device-cred", "studio", R"({"username":"a","password":"b"})");
    // The same service with another account. It must survive the delete below, which shows that
    // the account is matched and not the service alone.
    putOlderItem("com.quor.remote.device-cred", "attic", "other");
    EXPECT_TRUE(store->hasGeneric("com.quor.remote.device-cred", "studio"));
    auto read = store->loadGeneric("com.quor.remote.device-cred", "studio");
    EXPECT_EQ(read.status, platform::SecretStore::kSuccess);
    // The secret comes back byte for byte; the store does not interpret the JSON in it.
    EXPECT_EQ(read.data, QByteArray(R"({"username":"a","password":"b"})"));

    store->deleteGeneric("com.quor.remote.device-cred", "studio");
    EXPECT_FALSE(store->hasGeneric("com.quor.remote.device-cred", "studio"));
    EXPECT_TRUE(store->hasGeneric("com.quor.remote.device-cred", "attic"));
}

TEST(LibsecretSecretStore, ReplacesScreenSharingItems) {
    auto store = platform::LibsecretSecretStore::connect();
    ASSERT_TRUE(store);
    store->addInternetPassword(
        {"studio.localhost", 5905, "vnc ", "anna", "Quorix (Studio)", "pw1"});
    // Replacing is done in two steps, a delete by server, port, protocol and user, then a new add.
    // The label and password play no part in the match.
    store->deleteInternetPasswords("studio.localhost", 5905, "vnc ", "anna");
    store->addInternetPassword(
        {"studio.localhost", 5905, "vnc ", "anna", "Quorix (Studio)", "pw2"});
    // Same user and label but another server and port, so the search for the first server must not
    // return it, and it must be found under its own address.
    store->addInternetPassword({"10.0.0.5", 5900, "vnc ", "anna", "Quorix (Studio)", "lan"});

    auto items = screenSharingItems("studio.localhost", 5905, "anna");
    // Stops the test if the count is wrong, since items[0] below needs an entry. One item holding
    // "pw2" means that nothing of "pw1" was left beside it.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, "Quorix (Studio)");
    EXPECT_EQ(items[0].second, "pw2");
    EXPECT_EQ(screenSharingItems("10.0.0.5", 5900, "anna").size(), 1u);
}

}  // namespace
