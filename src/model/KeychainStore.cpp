/*
 * Keeps the team passphrase and the logins of this host and its devices in private files, and
 * moves items from the system secret store into them when they are first loaded. The host and
 * device methods differ only in the Slot they pass to hasCredential(), loadCredential() and
 * storeCredential(). These share the cached store, its file stamp, the keep-aside flag and the
 * denied keys under storeLock_, which the methods ending in Unlocked expect to be held already.
 * The secret store is called for logins after the lock is released.
 */
#include "model/KeychainStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/PrivateFile.h"
#include "model/JsonFields.h"

namespace model {

namespace {

const QString kDeviceService = QStringLiteral("com.quor.remote.device-cred");
const QString kHostService = QStringLiteral("com.quor.remote.host-cred");
const QString kAuthService = QStringLiteral("com.quor.remote.auth");
const QString kAuthAccount = QStringLiteral("team-secret");
// The trailing space is part of the value. Adding and deleting must use the same text to mean the
// same item.
const QString kScreenSharingProtocol = QStringLiteral("vnc ");

// User names lose spaces and tabs at both ends; line breaks and the password stay as typed.
QString trimSpacesAndTabs(const QString& text) {
    // "\t ann \n" becomes "ann \n", because the line break stops the loop at the right end. For
    // blank text start reaches end and the result is empty.
    qsizetype start = 0, end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

DeviceCredential asEntered(const DeviceCredential& credential) {
    return {trimSpacesAndTabs(credential.username), credential.password};
}

// A file's text, trimmed; empty when it is missing or unreadable.
QString readTrimmedText(const QString& path) {
    auto data = base::readWholeFile(path);
    return data ? QString::fromUtf8(*data).trimmed() : QString();
}

}  // namespace

// ---- credentials.json ----

std::optional<KeychainStore::LocalCredentialStore> KeychainStore::LocalCredentialStore::fromJson(
    const QByteArray& data) {
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    JsonFields f(object);
    LocalCredentialStore store;
    // A missing "devices" reads as an empty object here and is rejected by the ok() check at the
    // end.
    const QJsonObject devices = f.requiredObject("devices");
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        auto credential = DeviceCredential::fromJson(it.value());
        // One bad login rejects the whole file. Skipping it would let the next save write the
        // store without it, with no copy kept aside.
        if (!credential)
            return std::nullopt;
        store.devices.insert(it.key(), *credential);
    }
    if (auto host = f.optionalObject("host")) {
        store.host = DeviceCredential::fromJson(*host);
        if (!store.host)
            return std::nullopt;
    }
    if (!f.ok())
        return std::nullopt;
    return store;
}

QByteArray KeychainStore::LocalCredentialStore::toJson() const {
    QJsonObject deviceObject;
    for (auto it = devices.begin(); it != devices.end(); ++it)
        deviceObject.insert(it.key(), it.value().toJson());
    QJsonObject object{{"devices", deviceObject}};
    if (host)
        object.insert("host", host->toJson());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// ---- construction and files ----

KeychainStore::KeychainStore(ConfigPaths paths, std::shared_ptr<platform::SecretStore> secrets)
    : paths_(std::move(paths)), secrets_(std::move(secrets)) {}

KeychainStore& KeychainStore::shared() {
    // Built on the first call. Sharing one object matters because the lock, the cache and the
    // remembered refusals belong to the instance.
    static KeychainStore store(ConfigPaths::forCurrentUser(), platform::makeSystemSecretStore());
    return store;
}

void KeychainStore::ensureConfigDir() {
    base::ensurePrivateDirectory(paths_.configDir());
}

bool KeychainStore::writePrivateFile(const QByteArray& data, const QString& path) {
    ensureConfigDir();
    return base::writePrivateFile(data, path);
}

std::optional<KeychainStore::FileStamp> KeychainStore::credentialsStamp() const {
    struct stat st {};
    if (::stat(QFile::encodeName(paths_.credentialsFile()).constData(), &st) != 0)
        return std::nullopt;
    // The time is in nanoseconds: 2 s and 5 ns give 2000000005. The inode number also reveals a
    // file that was replaced by another of the same size and time.
    return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

KeychainStore::LocalCredentialStore KeychainStore::loadLocalStoreUnlocked() {
    // Taken before the read. If the file is replaced in between, the new content is cached under
    // the old stamp and simply read again next time; the other order could keep old content under
    // a new stamp.
    const auto stamp = credentialsStamp();
    // Without a file both stamps are none and equal, so cachedStore_ must show that a load has
    // happened. A hit leaves keepAsideBeforeSave_ as the last real load set it.
    if (cachedStore_ && stamp == cachedStoreStamp_)
        return *cachedStore_;
    std::optional<LocalCredentialStore> store;
    if (auto data = base::readWholeFile(paths_.credentialsFile()))
        store = LocalCredentialStore::fromJson(*data);
    // A file that is there but cannot be read or decoded reads as an empty store; the next save
    // keeps it aside as credentials.json.rejected, so the logins in it are not lost.
    keepAsideBeforeSave_ = !store && QFileInfo(paths_.credentialsFile()).isFile();
    cachedStore_ = store.value_or(LocalCredentialStore{});
    cachedStoreStamp_ = stamp;
    return *cachedStore_;
}

bool KeychainStore::saveLocalStoreUnlocked(const LocalCredentialStore& store) {
    if (keepAsideBeforeSave_) {
        // When the file cannot be kept aside the save is given up, so that the unread logins are
        // not overwritten.
        if (!base::keepAside(paths_.credentialsFile()))
            return false;
        keepAsideBeforeSave_ = false;
    }
    if (!writePrivateFile(store.toJson(), paths_.credentialsFile()))
        return false;
    // The cache changes only after a successful write, so a failed save does not leave a login in
    // memory that the file lacks. The fresh stamp spares the next load a needless read.
    cachedStore_ = store;
    cachedStoreStamp_ = credentialsStamp();
    return true;
}

// ---- team passphrase ----

bool KeychainStore::saveTeamSecret(const QString& secret) {
    const QString trimmed = secret.trimmed();
    ensureConfigDir();
    bool stored;
    if (!trimmed.isEmpty()) {
        stored = writePrivateFile(trimmed.toUtf8(), paths_.authSecretFile());
    } else {
        const QByteArray path = QFile::encodeName(paths_.authSecretFile());
        // A file that was not there counts as removed. errno is looked at only when unlink() has
        // failed.
        stored = ::unlink(path.constData()) == 0 || errno == ENOENT;
    }
    // The older item goes only after the file has changed: after a failed write it may be the one
    // copy left, and after a success it could bring back an outdated passphrase.
    if (stored)
        secrets_->deleteGeneric(kAuthService, kAuthAccount);
    return stored;
}

QString KeychainStore::loadTeamSecret() {
    QString secret = readTrimmedText(paths_.authSecretFile());
    if (!secret.isEmpty())
        return secret;
    // The older file is only read: it is neither copied nor removed.
    secret = readTrimmedText(paths_.legacyAuthSecretFile());
    if (!secret.isEmpty())
        return secret;
    if (!secrets_->hasGeneric(kAuthService, kAuthAccount))
        return {};
    auto item = secrets_->loadGeneric(kAuthService, kAuthAccount);
    if (!item.data)
        return {};
    secret = QString::fromUtf8(*item.data).trimmed();
    if (secret.isEmpty())
        return {};
    // Moves the item into the file. If the write fails the item stays, the next call tries again,
    // and this caller still gets the passphrase.
    if (writePrivateFile(secret.toUtf8(), paths_.authSecretFile()))
        secrets_->deleteGeneric(kAuthService, kAuthAccount);
    return secret;
}

// ---- credentials ----

KeychainStore::Slot KeychainStore::deviceSlot(const QString& slug) {
    // The prefix keeps the denial keys apart: a device with the slug "local" gets "device:local",
    // while the host uses "host:local".
    return {slug, "device:" + slug, kDeviceService, slug};
}

KeychainStore::Slot KeychainStore::hostSlot() {
    // The missing slug is what marks the host; entry() and setEntry() branch on it.
    return {std::nullopt, QStringLiteral("host:local"), kHostService, QStringLiteral("local")};
}

// Returns a copy, so the result can be used after the lock is released.
std::optional<DeviceCredential> KeychainStore::entry(const LocalCredentialStore& store,
                                                     const Slot& slot) {
    if (!slot.deviceSlug)
        return store.host;
    auto it = store.devices.constFind(*slot.deviceSlug);
    if (it == store.devices.constEnd())
        return std::nullopt;
    return *it;
}

void KeychainStore::setEntry(LocalCredentialStore& store, const Slot& slot,
                             std::optional<DeviceCredential> credential) {
    // Passing none clears the host login or removes the device's entry, which is how deletions run
    // through storeCredential().
    if (!slot.deviceSlug)
        store.host = std::move(credential);
    else if (credential)
        store.devices.insert(*slot.deviceSlug, *credential);
    else
        store.devices.remove(*slot.deviceSlug);
}

bool KeychainStore::hasCredential(const Slot& slot) {
    {
        std::lock_guard lock(storeLock_);
        auto found = entry(loadLocalStoreUnlocked(), slot);
        // An entry with an empty password counts as none here.
        if (found && !found->password.isEmpty())
            return true;
        // After a refusal the older item is not reported, in line with loadCredential(), which
        // would not fetch it either.
        if (deniedLegacyKeys_.count(slot.denialKey))
            return false;
    }
    return secrets_->hasGeneric(slot.legacyService, slot.legacyAccount);
}

// Looks in the file first, then in the secret store, and moves what it finds there into the file.
// A refusal stops further questions for that slot until storeCredential() clears it or this object
// ends.
std::optional<DeviceCredential> KeychainStore::loadCredential(const Slot& slot) {
    std::optional<DeviceCredential> found;
    bool denied;
    {
        std::lock_guard lock(storeLock_);
        found = entry(loadLocalStoreUnlocked(), slot);
        denied = deniedLegacyKeys_.count(slot.denialKey) > 0;
    }
    if (found)
        return found;
    if (denied || !secrets_->hasGeneric(slot.legacyService, slot.legacyAccount))
        return std::nullopt;

    // This call can wait for the user's answer, as the canceled status shows, so it runs without
    // the lock and other threads can go on using the store.
    auto item = secrets_->loadGeneric(slot.legacyService, slot.legacyAccount);
    std::optional<DeviceCredential> legacy;
    // An item that is not a JSON object gives an empty one, which lacks the required keys, so it
    // ends as no login and stays where it is.
    if (item.data)
        legacy = DeviceCredential::fromJson(QJsonDocument::fromJson(*item.data).object());
    if (!legacy) {
        // Only a refusal by the user is remembered; anything else is asked again next time.
        if (item.status == platform::SecretStore::kUserCanceled ||
            item.status == platform::SecretStore::kAuthFailed) {
            std::lock_guard lock(storeLock_);
            deniedLegacyKeys_.insert(slot.denialKey);
        }
        return std::nullopt;
    }

    bool saved;
    {
        std::lock_guard lock(storeLock_);
        // Loaded again, because another thread may have saved while the lock was released; its
        // entries for other slots must be in the store that is written back.
        LocalCredentialStore store = loadLocalStoreUnlocked();
        setEntry(store, slot, legacy);
        saved = saveLocalStoreUnlocked(store);
    }
    // After a failed save the item stays as the stored copy and the next load repeats the move.
    // The login is returned in both cases.
    if (saved)
        secrets_->deleteGeneric(slot.legacyService, slot.legacyAccount);
    return legacy;
}

bool KeychainStore::storeCredential(const Slot& slot, std::optional<DeviceCredential> credential) {
    const bool deleting = !credential.has_value();
    bool saved;
    {
        std::lock_guard lock(storeLock_);
        LocalCredentialStore store = loadLocalStoreUnlocked();
        setEntry(store, slot, std::move(credential));
        saved = saveLocalStoreUnlocked(store);
        // A save or deletion ends an earlier refusal, even when writing the file failed, so a
        // later load may ask the secret store again.
        deniedLegacyKeys_.erase(slot.denialKey);
    }
    // A new credential replaces the older item only once it is safely in the file; a
    // deletion removes it whatever the file says.
    if (saved || deleting)
        secrets_->deleteGeneric(slot.legacyService, slot.legacyAccount);
    // Speaks for the file alone: a deletion can return false although the older item was told to
    // go.
    return saved;
}

bool KeychainStore::hasHostCredential() {
    return hasCredential(hostSlot());
}

std::optional<DeviceCredential> KeychainStore::loadHostCredential() {
    return loadCredential(hostSlot());
}

bool KeychainStore::saveHostCredential(const DeviceCredential& credential) {
    return storeCredential(hostSlot(), asEntered(credential));
}

bool KeychainStore::deleteHostCredential() {
    return storeCredential(hostSlot(), std::nullopt);
}

bool KeychainStore::hasDeviceCredential(const QString& slug) {
    return hasCredential(deviceSlot(slug));
}

std::optional<DeviceCredential> KeychainStore::loadDeviceCredential(const QString& slug) {
    return loadCredential(deviceSlot(slug));
}

bool KeychainStore::saveDeviceCredential(const DeviceCredential& credential,
                                         const DeviceInfo& device) {
    // The trimmed user name goes into the file and the screen-sharing items alike, because
    // deleteDeviceCredential() later looks for those items by the stored name.
    const DeviceCredential entered = asEntered(credential);
    const bool saved = storeCredential(deviceSlot(device.slug), entered);
    // The alias under which the screen-sharing client is opened through the access tunnel.
    syncAppleScreenSharingKeychain(device.slug + ".localhost", device.localPortHint,
                                   entered.username, entered.password, device.name);
    // The second item is for the LAN address. Host and port must match those used when the
    // device's login is deleted. The items are written even if the file could not be saved.
    if (!device.lanIp.isEmpty())
        syncAppleScreenSharingKeychain(device.lanIp, 5900, entered.username, entered.password,
                                       device.name);
    return saved;
}

bool KeychainStore::deleteDeviceCredential(const QString& slug) {
    return storeCredential(deviceSlot(slug), std::nullopt);
}

bool KeychainStore::deleteDeviceCredential(const DeviceInfo& device) {
    // Read before the deletion, which removes the user name needed to find the screen-sharing
    // items. The load may first move an older item into the file, and the deletion then takes it
    // out again.
    const auto stored = loadDeviceCredential(device.slug);
    const bool deleted = deleteDeviceCredential(device.slug);
    // Without a stored user name the screen-sharing items are left alone, since there is nothing
    // to match them by.
    if (stored && !stored->username.isEmpty()) {
        secrets_->deleteInternetPasswords(device.slug + ".localhost", device.localPortHint,
                                          kScreenSharingProtocol, stored->username);
        if (!device.lanIp.isEmpty())
            secrets_->deleteInternetPasswords(device.lanIp, 5900, kScreenSharingProtocol,
                                              stored->username);
    }
    return deleted;
}

void KeychainStore::syncAppleScreenSharingKeychain(const QString& host, int port,
                                                   const QString& username, const QString& password,
                                                   const QString& label) {
    // An empty value ends here before anything is deleted, so saving an empty password leaves an
    // existing item in place.
    if (host.isEmpty() || username.isEmpty() || password.isEmpty())
        return;
    // Deleting first lets a changed password replace the item instead of colliding with one for
    // the same host, port and user.
    secrets_->deleteInternetPasswords(host, port, kScreenSharingProtocol, username);
    secrets_->addInternetPassword({host, port, kScreenSharingProtocol, username,
                                   "Quorix (" + label + ")", password.toUtf8()});
}

}  // namespace model
