// The team passphrase and control-centre address as the settings tab and the set-up sheet
// change them, and the pairing link that carries them to another machine.

#include <QPointer>

#include "app/QuorManager.h"
#include "model/TeamPassphrase.h"

namespace app {

// The member is set before the signal and before the networking services are configured, because
// they read teamSecret_. A bridge that is not running is left stopped.
void QuorManager::adoptTeamSecret(const QString& secret) {
    teamSecret_ = secret;
    env_.keychain->saveTeamSecret(secret);
    emit teamSecretChanged();
    // The bridge's tickets are keyed with the passphrase.
    if (env_.host->bridgeIsRunning())
        env_.host->startBridge(teamSecret_, settings_.hostSlug);
    configureNetworkingServices();
}

void QuorManager::clearSyncState() {
    // Returns without a signal when there is neither a connection nor an error to clear.
    if (!cloudConnected_ && !lastSyncError_)
        return;
    cloudConnected_ = false;
    lastSyncError_.reset();
    emit syncStateChanged();
}

// With a control-centre address, done reports whether the sync left the manager connected. Without
// one, it reports whether a passphrase is set, whatever discovery found.
void QuorManager::updateAuth(const QString& controlPlaneURL, const QString& secret,
                             std::function<void(bool)> done) {
    settings_.controlPlaneURL = controlPlaneURL.trimmed();
    saveSettings();
    adoptTeamSecret(secret.trimmed());
    // A flag left from the old passphrase would still read "connected".
    if (teamSecret_.isEmpty())
        clearSyncState();
    const auto finish = [self = QPointer(this), done = std::move(done)](bool ok) {
        if (self && done)
            done(ok);
    };
    if (!settings_.controlPlaneURL.isEmpty()) {
        // Discovery starts after the sync has ended, and done waits for both.
        syncDevices(false, [self = QPointer(this), finish] {
            if (!self)
                return;
            self->discoverLocalAndP2PDevices(
                [self, finish] { finish(self && self->cloudConnected_); });
        });
        return;
    }
    clearSyncState();
    discoverLocalAndP2PDevices(
        [self = QPointer(this), finish] { finish(self && !self->teamSecret_.isEmpty()); });
}

// A passphrase that is too short returns false before anything is changed, and done is then not
// called. True means that discovery was started, not that it found a device.
bool QuorManager::updateP2POnlyAuth(const QString& secret,
                                    const std::optional<QStringList>& customPeers,
                                    std::function<void()> done) {
    const QString trimmed = secret.trimmed();
    if (model::userPerceivedLength(trimmed) < model::kMinimumTeamPassphraseLength)
        return false;
    settings_.controlPlaneURL.clear();
    settings_.builtInEasyTierEnabled = true;
    // No value keeps the current peers, while an empty list removes them.
    if (customPeers)
        settings_.customEasyTierPeers = *customPeers;
    saveSettings();
    clearSyncState();
    // The settings above must already be in place, because adopting the passphrase configures the
    // mesh from them.
    adoptTeamSecret(trimmed);
    discoverLocalAndP2PDevices(std::move(done));
    return true;
}

std::optional<QString> QuorManager::exportPairingLink() const {
    return model::makePairingLink(teamSecret_, settings_.controlPlaneURL,
                                  settings_.customEasyTierPeers);
}

std::optional<QuorManager::ParsedPairingInfo> QuorManager::parsePairingInput(const QString& input) {
    return model::parsePairingInput(input);
}

}  // namespace app
