#include "app/CredentialSheetState.h"

#include "app/MainWindowRules.h"
#include "app/QuorManager.h"

namespace app {

CredentialSheetState::CredentialSheetState(QuorManager& manager, QString loginName, QObject* parent)
    : QObject(parent), manager_(manager), loginName_(std::move(loginName)) {}

CredentialSheetTexts CredentialSheetState::texts() const {
    return credentialSheetTexts(kind_, device_.name);
}

void CredentialSheetState::setUsername(const QString& text) {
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

void CredentialSheetState::refreshStored() {
    model::KeychainStore& store = manager_.keychain();
    hasStored_ = forDevice() ? store.hasDeviceCredential(device_.slug) : store.hasHostCredential();
}

void CredentialSheetState::openDevice(const QString& slug) {
    const auto devices = manager_.devices();
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const model::DeviceInfo& d) { return d.slug == slug; });
    if (found == devices.end())
        return;
    kind_ = CredentialSheetKind::device;
    device_ = *found;
    username_.clear();
    password_.clear();
    errorText_.clear();
    if (const auto stored = manager_.keychain().loadDeviceCredential(slug)) {
        username_ = stored->username;
        password_ = stored->password;
    } else {
        username_ = device_.sshUser;
    }
    refreshStored();
    showing_ = true;
    emit changed();
    emit showingChanged();
}

void CredentialSheetState::openHost() {
    kind_ = CredentialSheetKind::host;
    device_ = model::DeviceInfo();
    username_ = loginName_;
    password_.clear();
    errorText_.clear();
    if (const auto stored = manager_.keychain().loadHostCredential()) {
        username_ = stored->username;
        password_ = stored->password;
    }
    refreshStored();
    showing_ = true;
    emit changed();
    emit showingChanged();
}

void CredentialSheetState::finish(bool written) {
    if (!written) {
        refreshStored();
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
    const model::DeviceCredential credential{trimSpacesAndTabs(username_), password_};
    model::KeychainStore& store = manager_.keychain();
    finish(forDevice() ? store.saveDeviceCredential(credential, device_)
                       : store.saveHostCredential(credential));
}

void CredentialSheetState::clear() {
    if (!showing_)
        return;
    model::KeychainStore& store = manager_.keychain();
    finish(forDevice() ? store.deleteDeviceCredential(device_) : store.deleteHostCredential());
}

void CredentialSheetState::cancel() {
    if (!showing_)
        return;
    showing_ = false;
    password_.clear();
    emit changed();
    emit showingChanged();
}

}  // namespace app
