#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

namespace platform {

// The system's secret store ("keychain"): generic items found by service and account, and
// internet-password items that a screen-sharing client can read. Calls may block (an unlock
// prompt, a D-Bus round trip), so callers never hold a lock of their own while they make one.
class SecretStore {
public:
    // Status codes of a read, in the keychain's own numbering, so that callers can tell a
    // refused access from a missing item.
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kUserCanceled = -128;
    static constexpr int32_t kAuthFailed = -25293;
    static constexpr int32_t kItemNotFound = -25300;
    static constexpr int32_t kNotAvailable = -25291;

    struct LoadResult {
        std::optional<QByteArray> data;  // present only when status is kSuccess
        int32_t status = kItemNotFound;
    };

    struct InternetPassword {
        QString server;
        int port = 0;
        QString protocol;  // four-character protocol code, e.g. "vnc "
        QString account;
        QString label;
        QByteArray secret;
    };

    virtual ~SecretStore() = default;

    // Asks for the item's attributes only, never for its secret, so no prompt is shown.
    virtual bool hasGeneric(const QString& service, const QString& account) = 0;
    virtual LoadResult loadGeneric(const QString& service, const QString& account) = 0;
    virtual void deleteGeneric(const QString& service, const QString& account) = 0;

    // Removes every internet-password item with these four attributes.
    virtual void deleteInternetPasswords(const QString& server, int port, const QString& protocol,
                                         const QString& account) = 0;
    virtual void addInternetPassword(const InternetPassword& item) = 0;
};

// The desktop's Secret Service when one answers on the session bus, else a store that holds
// nothing and keeps nothing.
std::shared_ptr<SecretStore> makeSystemSecretStore();

}  // namespace platform
