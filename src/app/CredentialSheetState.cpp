/*
 * Drives the login sheet as a small state machine. Opening resets the fields and queues a read;
 * saving and clearing queue a write; both post their answers back to the main queue. A serial
 * number ties each answer to the showing that asked for it, so closing or reopening the sheet
 * makes late answers void. Worker jobs carry their own copies of the slug, device and login,
 * because the fields may change on the main thread while a job runs.
 */
#include "app/CredentialSheetState.h"

#include <QPointer>

#include "app/MainWindowRules.h"
#include "app/QuorManager.h"
#include "base/DispatchQueue.h"
#include "base/MainQueue.h"

namespace app {

CredentialSheetState::CredentialSheetState(QuorManager& manager, QString loginName, QObject* parent)
    : QObject(parent),
      manager_(manager),
      loginName_(std::move(loginName)),
      worker_(std::make_unique<base::DispatchQueue>(QStringLiteral("com.quorix.app.credentials"))) {
}

// Defaulted here rather than in the header, where DispatchQueue is only declared: unique_ptr needs
// the full type to delete it.
CredentialSheetState::~CredentialSheetState() = default;

CredentialSheetTexts CredentialSheetState::texts() const {
    return credentialSheetTexts(kind_, device_.name);
}

void CredentialSheetState::setUsername(const QString& text) {
    // An unchanged text sends no signal, so a text field bound both ways does not set off a loop
    // of updates.
    if (text == username_)
        return;
    username_ = text;
    emit changed();
}

void CredentialSheetState::setPassword(const QString& text) {
    if (text == password_)
        return;
    password_ = text;
    emit changed();
}

void CredentialSheetState::openDevice(const QString& slug) {
    const auto devices = manager_.devices();
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const model::DeviceInfo& d) { return d.slug == slug; });
    // An unknown slug returns before any field is touched, so a sheet already open stays as it is.
    if (found == devices.end())
        return;
    kind_ = CredentialSheetKind::device;
    device_ = *found;
    show(device_.sshUser);
}

void CredentialSheetState::openHost() {
    kind_ = CredentialSheetKind::host;
    device_ = model::DeviceInfo();
    show(loginName_);
}

void CredentialSheetState::show(const QString& defaultUser) {
    username_ = defaultUser;
    password_.clear();
    errorText_.clear();
    hasStored_ = false;
    loading_ = true;
    writing_ = false;
    // Taken after the increment: the first opening reads under serial 1, cancel() moves it to 2,
    // and the answer carrying 1 is then dropped. Opening another login without closing has the
    // same effect.
    const uint64_t serial = ++showingSerial_;
    showing_ = true;
    emit changed();
    emit showingChanged();
    // The device's read may move an older keyring item into the credential file.
    const std::optional<QString> slug =
        forDevice() ? std::optional<QString>(device_.slug) : std::nullopt;
    worker_->async([self = QPointer(this), store = &manager_.keychain(), slug, serial] {
        const auto credential =
            slug ? store->loadDeviceCredential(*slug) : store->loadHostCredential();
        // Asked after the load, so that the flag tells of the store as the load left it.
        const bool stored = slug ? store->hasDeviceCredential(*slug) : store->hasHostCredential();
        base::mainQueue().async([self, credential, stored, serial] {
            if (!self || serial != self->showingSerial_)
                return;
            if (credential) {
                self->username_ = credential->username;
                self->password_ = credential->password;
            }
            self->hasStored_ = stored;
            self->loading_ = false;
            emit self->changed();
        });
    });
}

void CredentialSheetState::write(std::function<bool(model::KeychainStore&)> write) {
    writing_ = true;
    errorText_.clear();
    emit changed();
    const std::optional<QString> slug =
        forDevice() ? std::optional<QString>(device_.slug) : std::nullopt;
    worker_->async([self = QPointer(this), store = &manager_.keychain(), write = std::move(write),
                    slug, serial = showingSerial_] {
        const bool written = write(*store);
        // Asked even when the write failed, because finish() then needs the flag for a sheet that
        // stays open.
        const bool stored = slug ? store->hasDeviceCredential(*slug) : store->hasHostCredential();
        base::mainQueue().async([self, written, stored, serial] {
            if (!self || serial != self->showingSerial_)
                return;
            self->writing_ = false;
            self->finish(written, stored);
        });
    });
}

void CredentialSheetState::finish(bool written, bool stored) {
    // The typed fields are kept on failure, so the user can try again without entering them anew.
    if (!written) {
        hasStored_ = stored;
        errorText_ = credentialWriteError();
        emit changed();
        return;
    }
    if (forDevice())
        manager_.deviceCredentialChanged(device_.slug);
    else
        manager_.refreshSavedCredentialFlags();
    cancel();
}

void CredentialSheetState::save() {
    if (!showing_ || !canSave())
        return;
    // Only the user name is trimmed; spaces in a password may be part of it and are stored as
    // typed.
    const model::DeviceCredential credential{trimSpacesAndTabs(username_), password_};
    if (forDevice())
        write([credential, device = device_](model::KeychainStore& store) {
            return store.saveDeviceCredential(credential, device);
        });
    else
        write([credential](model::KeychainStore& store) {
            return store.saveHostCredential(credential);
        });
}

void CredentialSheetState::clear() {
    // The fields do not matter for a removal, so this checks the two busy flags itself instead of
    // asking canSave(), which also looks at the texts.
    if (!showing_ || loading_ || writing_)
        return;
    if (forDevice())
        write([device = device_](model::KeychainStore& store) {
            return store.deleteDeviceCredential(device);
        });
    else
        write([](model::KeychainStore& store) { return store.deleteHostCredential(); });
}

void CredentialSheetState::cancel() {
    if (!showing_)
        return;
    showing_ = false;
    // Makes the answer of a read or write still running stale, so it cannot put a password back
    // into the closed sheet.
    ++showingSerial_;
    loading_ = false;
    writing_ = false;
    password_.clear();
    emit changed();
    emit showingChanged();
}

}  // namespace app
