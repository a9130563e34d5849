#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <QMap>
#include <QString>

#include "model/ConfigPaths.h"
#include "model/DeviceCredential.h"
#include "model/DeviceInfo.h"
#include "platform/SecretStore.h"

namespace model {

// The application's secrets: the login of every remote machine (by device slug), this
// machine's own login (the host credential) and the team passphrase. They live in two private
// files of the configuration folder, credentials.json and auth.secret. The system secret store
// is touched only to move the items of older installations into the files, once each, and to
// leave the screen-sharing client the logins it reads.
//
// Every operation may be called from any thread. They serialise on one lock, which is never
// held while the secret store is asked (a read may show an unlock prompt).
class KeychainStore {
public:
    // The content of credentials.json.
    struct LocalCredentialStore {
        QMap<QString, DeviceCredential> devices;
        std::optional<DeviceCredential> host;

        bool operator==(const LocalCredentialStore&) const = default;
        static std::optional<LocalCredentialStore> fromJson(const QByteArray& data);
        QByteArray toJson() const;
    };

    KeychainStore(ConfigPaths paths, std::shared_ptr<platform::SecretStore> secrets);

    // The store of the current user, with the system's secret store.
    static KeychainStore& shared();

    // Saving the passphrase trims it; an empty one removes auth.secret. The older keychain
    // item goes only once the file says what the user asked; the result tells whether it does.
    bool saveTeamSecret(const QString& secret);
    QString loadTeamSecret();  // empty when there is none

    bool hasHostCredential();
    std::optional<DeviceCredential> loadHostCredential();
    bool saveHostCredential(const DeviceCredential& credential);
    bool deleteHostCredential();

    bool hasDeviceCredential(const QString& slug);
    std::optional<DeviceCredential> loadDeviceCredential(const QString& slug);
    // Also leaves the login for the screen-sharing client, at the device's tunnel alias and,
    // when it has one, at its LAN address.
    bool saveDeviceCredential(const DeviceCredential& credential, const DeviceInfo& device);
    bool deleteDeviceCredential(const QString& slug);
    // Also takes away the screen-sharing logins that saving left for the stored user.
    bool deleteDeviceCredential(const DeviceInfo& device);

    void syncAppleScreenSharingKeychain(const QString& host, int port, const QString& username,
                                        const QString& password, const QString& label);

    const ConfigPaths& paths() const { return paths_; }

private:
    // Which credential an operation is about: its entry in the store, the key under which a
    // refused keychain read is remembered, and the older keychain item.
    struct Slot {
        std::optional<QString> deviceSlug;  // none for the host credential
        QString denialKey;
        QString legacyService;
        QString legacyAccount;
    };
    static Slot deviceSlot(const QString& slug);
    static Slot hostSlot();
    static std::optional<DeviceCredential> entry(const LocalCredentialStore& store,
                                                 const Slot& slot);
    static void setEntry(LocalCredentialStore& store, const Slot& slot,
                         std::optional<DeviceCredential> credential);

    bool hasCredential(const Slot& slot);
    std::optional<DeviceCredential> loadCredential(const Slot& slot);
    bool storeCredential(const Slot& slot, std::optional<DeviceCredential> credential);

    void ensureConfigDir();
    bool writePrivateFile(const QByteArray& data, const QString& path);

    // File identity (modification time, size, inode): a change by any writer shows in it.
    struct FileStamp {
        int64_t mtimeNs = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    std::optional<FileStamp> credentialsStamp() const;

    // Only with storeLock_ held.
    LocalCredentialStore loadLocalStoreUnlocked();
    bool saveLocalStoreUnlocked(const LocalCredentialStore& store);

    ConfigPaths paths_;
    std::shared_ptr<platform::SecretStore> secrets_;

    std::mutex storeLock_;
    std::optional<LocalCredentialStore> cachedStore_;
    std::optional<FileStamp> cachedStoreStamp_;
    // The file there could not be read or decoded: the next save keeps it aside first.
    bool keepAsideBeforeSave_ = false;
    std::set<QString> deniedLegacyKeys_;
};

}  // namespace model
