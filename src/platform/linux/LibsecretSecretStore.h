#pragma once

#include "platform/SecretStore.h"

namespace platform {

// Items of the desktop's Secret Service (GNOME Keyring, KWallet's bridge, ...) through libsecret:
// generic items under a schema of our own with the attributes "service" and "account", and
// screen-sharing logins under the common network-password schema.
class LibsecretSecretStore final : public SecretStore {
public:
    // Connects to the Secret Service; none when no service answers on the session bus.
    static std::shared_ptr<LibsecretSecretStore> connect();

    bool hasGeneric(const QString& service, const QString& account) override;
    LoadResult loadGeneric(const QString& service, const QString& account) override;
    void deleteGeneric(const QString& service, const QString& account) override;
    void deleteInternetPasswords(const QString& server, int port, const QString& protocol,
                                 const QString& account) override;
    void addInternetPassword(const InternetPassword& item) override;

    LibsecretSecretStore() = default;
};

}  // namespace platform
