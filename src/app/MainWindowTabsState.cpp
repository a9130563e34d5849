/*
 * Connects the share and settings tabs to the manager, the updater and an optional mesh. Getters
 * read those objects live, and the signals wired in the constructor lead to bump(), which
 * announces that values should be read again. Edits go the other way: a setter stores the setting
 * and then, where one is needed, calls the service that acts on it. Binding, syncing and button
 * hints finish later through signals, and their callbacks first check that this object still
 * exists. Wording, colours and sync outcomes come from the functions of MainWindowTabsRules.
 */
#include "app/MainWindowTabsState.h"

#include <algorithm>
#include <variant>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

#include "app/MainWindowRules.h"
#include "app/MainWindowTabsRules.h"
#include "app/QuorManager.h"
#include "network/BuiltInEasyTierManager.h"
#include "update/Updater.h"

namespace app {

namespace {

// The position in this table is the index the view works with: presetTitles() lists the entries in
// this order, presetIndex() reports a position and choosePreset() takes one back. Reordering is
// harmless to the stored setting, which holds the enum value and not the index.
constexpr model::VirtualDisplayPreset kPresets[] = {
    model::VirtualDisplayPreset::hd900, model::VirtualDisplayPreset::fhd1080,
    model::VirtualDisplayPreset::fhd1080HiDPI, model::VirtualDisplayPreset::qhd1440};
// No titles are handed out for this table, so a view that shows the choices has to list them in
// this same order; index 2, for example, means cloudflare.
constexpr model::StreamTransportMode kTransports[] = {
    model::StreamTransportMode::auto_, model::StreamTransportMode::easyTier,
    model::StreamTransportMode::cloudflare, model::StreamTransportMode::lan};
constexpr model::ScreenQualityPreference kQualities[] = {model::ScreenQualityPreference::adaptive,
                                                         model::ScreenQualityPreference::full};

// A value missing from the table gives 0, the same answer as for the first entry. The result can
// therefore be used as a selection without a check, but 0 does not prove a match.
template <typename T, size_t N>
int indexOf(const T (&values)[N], T value) {
    for (size_t i = 0; i < N; ++i)
        if (values[i] == value)
            return int(i);
    return 0;
}

// The way back from an index to a value, without the fallback of indexOf(). For a table of four,
// -1 and 4 both give nullopt, which lets the setters ignore a bad index instead of storing the
// first entry.
template <typename T, size_t N>
std::optional<T> at(const T (&values)[N], int index) {
    if (index < 0 || size_t(index) >= N)
        return std::nullopt;
    return values[index];
}

}  // namespace

MainWindowTabsState::MainWindowTabsState(QuorManager& manager, update::Updater& updater,
                                         network::BuiltInEasyTierManager* mesh, QObject* parent)
    : QObject(parent), manager_(manager), updater_(updater), mesh_(mesh) {
    // The braced list needs one common pointer type, so it only takes signals with the same
    // signature; one with other parameters needs its own connect. With this as the receiver, Qt
    // drops the connections when the object is destroyed.
    for (auto signal : {&QuorManager::settingsChanged, &QuorManager::teamSecretChanged,
                        &QuorManager::savedCredentialsChanged, &QuorManager::localHostStatusChanged,
                        &QuorManager::virtualDisplayActiveChanged,
                        &QuorManager::sleepAssertionActiveChanged, &QuorManager::syncStateChanged})
        connect(&manager_, signal, this, &MainWindowTabsState::bump);
    connect(&updater_, &update::Updater::stateChanged, this, &MainWindowTabsState::bump);
    // The mesh may be null. There is then nothing to watch, and hostRows() reports the mesh row as
    // off.
    if (mesh_)
        connect(mesh_, &network::BuiltInEasyTierManager::isRunningChanged, this,
                &MainWindowTabsState::bump);
}

// The number goes up before the signal goes out, so a slot that reads the revision during
// changed() already sees the new one.
void MainWindowTabsState::bump() {
    ++revision_;
    emit changed();
}

// Converts the rows into maps with string keys for the view and keeps their order, so a position
// in this list is the number runCheckAction() expects. The action travels as the enum's integer,
// which means that reordering HostCheckAction changes what the view receives.
QVariantList MainWindowTabsState::hostRows() const {
    HostCheckInputs in;
    in.screenSharing = manager_.localScreenSharingOn();
    in.ssh = manager_.localSshOn();
    in.hostTunnel = manager_.localHostTunnelRunning();
    in.webBridge = manager_.localWebBridgeRunning();
    in.mesh = mesh_ && mesh_->isRunning();
    in.screenCapture = manager_.hasScreenRecordingPermission();
    in.input = manager_.hasAccessibilityPermission();
    in.hostCredential = manager_.hasHostCredential();
    QVariantList list;
    for (const HostCheckRow& row : hostCheckRows(in))
        list.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("ok"), row.ok},
                                {QStringLiteral("actionTitle"), row.actionTitle},
                                {QStringLiteral("action"), int(row.action)},
                                {QStringLiteral("statusText"), row.statusText},
                                {QStringLiteral("tint"), tintName(row.tint)}});
    return list;
}

bool MainWindowTabsState::hostEnabled() const {
    return manager_.settings().hostEnabled;
}
QString MainWindowTabsState::hostSlug() const {
    return manager_.settings().hostSlug;
}
QString MainWindowTabsState::hostName() const {
    return manager_.settings().hostName;
}
QString MainWindowTabsState::hostSshUser() const {
    return manager_.settings().hostSshUser;
}
QString MainWindowTabsState::sharingTitle() const {
    return app::sharingButtonTitle(hostEnabled());
}
QString MainWindowTabsState::bindTitle() const {
    return app::bindButtonTitle(manager_.localHostTunnelRunning());
}
QString MainWindowTabsState::lanIpText() const {
    // The app:: is needed: inside the class the bare name finds this member, which takes no
    // argument, and hides the free function. The same holds for the other getters that share a
    // name with a rule.
    return app::lanIpText(manager_.localLanIp());
}
bool MainWindowTabsState::hasCloudControlPlane() const {
    return manager_.hasCloudControlPlane();
}
bool MainWindowTabsState::virtualDisplayActive() const {
    return manager_.virtualDisplayActive();
}
bool MainWindowTabsState::virtualDisplayEnabled() const {
    return manager_.settings().virtualDisplayEnabled;
}
bool MainWindowTabsState::virtualDisplaySupported() const {
    return manager_.virtualDisplaySupported();
}
// A stored preset that is not in kPresets shows as the first entry; reading the index does not
// alter the setting.
int MainWindowTabsState::presetIndex() const {
    return indexOf(kPresets, manager_.settings().virtualDisplayPreset);
}
QStringList MainWindowTabsState::presetTitles() const {
    QStringList titles;
    for (model::VirtualDisplayPreset preset : kPresets)
        titles.append(model::title(preset));
    return titles;
}
bool MainWindowTabsState::preventSleep() const {
    return manager_.settings().preventSleepEnabled;
}
bool MainWindowTabsState::sleepAssertionActive() const {
    return manager_.sleepAssertionActive();
}

QString MainWindowTabsState::controlPlaneURL() const {
    return manager_.settings().controlPlaneURL;
}
QString MainWindowTabsState::teamSecret() const {
    return manager_.teamSecret();
}
// Looks at the saved passphrase, so one that is typed but not yet saved does not make the link
// available.
bool MainWindowTabsState::canCopyLink() const {
    return !manager_.teamSecret().isEmpty();
}
QString MainWindowTabsState::plainHttpWarning() const {
    return app::plainHttpWarning();
}
QString MainWindowTabsState::tokenLabel() const {
    return updater_.tokenSourceLabel();
}
QString MainWindowTabsState::tokenTint() const {
    return tintName(tokenBadgeTint(updater_.tokenSourceLabel()));
}
QString MainWindowTabsState::versionLine() const {
    return app::versionLine(updater_.runningVersion(), updater_.runningBuild());
}
bool MainWindowTabsState::hasRelease() const {
    return updater_.availableRelease().has_value();
}
QString MainWindowTabsState::installTitle() const {
    // Held in a local so that the test and the version used below concern the same release.
    // Without a release the title is empty.
    const auto release = updater_.availableRelease();
    return release ? installReleaseTitle(release->version) : QString();
}
bool MainWindowTabsState::updaterBusy() const {
    return updater_.isBusy();
}
QString MainWindowTabsState::updaterStatus() const {
    return updater_.status();
}
QString MainWindowTabsState::updaterStatusTint() const {
    return tintName(app::updaterStatusTint(hasRelease()));
}

// Uses a separator that parsePeerField() undoes: the peers a and b become "a, b", and splitting at
// the comma and trimming gives a and b again.
QString MainWindowTabsState::peersText() const {
    return manager_.settings().customEasyTierPeers.join(QStringLiteral(", "));
}
QString MainWindowTabsState::customMeshIp() const {
    return manager_.settings().customMeshIp;
}
bool MainWindowTabsState::builtInMesh() const {
    return manager_.settings().builtInEasyTierEnabled;
}
int MainWindowTabsState::transportIndex() const {
    return indexOf(kTransports, manager_.settings().defaultTransport);
}
bool MainWindowTabsState::autoDetectProxy() const {
    return manager_.settings().autoDetectProxy;
}
bool MainWindowTabsState::preferLan() const {
    return manager_.settings().preferLanDirect;
}
bool MainWindowTabsState::usePublicPeers() const {
    return manager_.settings().usePublicEasyTierPeers;
}
int MainWindowTabsState::qualityIndex() const {
    return indexOf(kQualities, manager_.settings().screenQuality);
}
bool MainWindowTabsState::launchAtLogin() const {
    return manager_.settings().launchAtLogin;
}

bool MainWindowTabsState::formReady(const QString& slug, bool isRegistering) const {
    return shareFormReady(slug, isRegistering);
}

void MainWindowTabsState::recheck() {
    manager_.refreshLocalHostStatus();
}

// Takes the zero-based position from hostRows(). Row 1 becomes missingServiceMessage(2), the SSH
// text. Rows other than 0, 1 and 4 get no action here beyond the refresh at the end, and like row
// 4 they return an empty message.
QString MainWindowTabsState::runCheckAction(int row) {
    QString message;
    switch (row) {
        case 0:
        case 1:
            // Nothing here starts a VNC or SSH server: the line says what is missing.
            message = missingServiceMessage(row + 1);
            break;
        case 4:
            // The flag is stored first because configureNetworkingServices() takes no argument and
            // can learn of the change only from the settings.
            manager_.changeSettings([](model::AppSettings& s) { s.builtInEasyTierEnabled = true; });
            manager_.configureNetworkingServices();
            break;
        default:
            break;
    }
    // Reached from every case, so any press also asks for a fresh check. The message is already
    // chosen by then and is returned whatever the check finds.
    manager_.refreshLocalHostStatus();
    return message;
}

// A returned error means failure and its message is passed on; no error means success. The answer
// is complete on return, unlike that of bindTunnel().
QVariantMap MainWindowTabsState::enableSharing(const QString& slug, const QString& name,
                                               const QString& sshUser) {
    if (const auto error = manager_.enableLocalHostSharing(slug, name, sshUser))
        return {{QStringLiteral("isError"), true}, {QStringLiteral("message"), error->message}};
    // The slug is read back from the settings, not taken from the argument, so the message names
    // what was stored.
    return {{QStringLiteral("isError"), false},
            {QStringLiteral("message"), sharingEnabledMessage(manager_.settings().hostSlug)}};
}

// Returns at once with no result; the answer comes through bindFinished(), whose first argument is
// true for an error.
void MainWindowTabsState::bindTunnel(const QString& slug, const QString& name,
                                     const QString& sshUser) {
    manager_.registerThisMac(
        slug, name, sshUser, [self = QPointer(this)](ControlCentre::Registered result) {
            // QPointer turns null when the object is destroyed, so an answer that arrives after
            // that is dropped instead of using a dead object.
            if (!self)
                return;
            // The result holds either the device or an error. The else branch relies on there
            // being just these two: std::get would throw for a third alternative.
            if (const auto* device = std::get_if<model::DeviceInfo>(&result))
                emit self->bindFinished(
                    false, registeredMessage(device->vncHost, device->sshHost, device->webVncHost));
            else
                emit self->bindFinished(true, std::get<model::AppError>(result).message);
        });
}

QString MainWindowTabsState::stopSharing() {
    manager_.stopHostServices();
    return sharingStoppedMessage();
}

// The switch names no preset, whereas choosePreset() passes one.
void MainWindowTabsState::setVirtualDisplay(bool enabled) {
    manager_.setVirtualDisplay(enabled, std::nullopt);
}

// Choosing a preset also turns the display on, even if it was off. An index outside the table does
// nothing at all.
void MainWindowTabsState::choosePreset(int index) {
    if (const auto preset = at(kPresets, index))
        manager_.setVirtualDisplay(true, *preset);
}

// The wish is stored before the reconcile call, which takes no argument and so depends on the
// settings being up to date.
void MainWindowTabsState::setPreventSleep(bool enabled) {
    manager_.changeSettings([enabled](model::AppSettings& s) { s.preventSleepEnabled = enabled; });
    manager_.reconcileSleepAssertion();
}

void MainWindowTabsState::openSetup() {
    manager_.setShowingOnboarding(true);
}

// The address is copied into the callback, so the outcome is judged by what was submitted even if
// the field has been edited since.
void MainWindowTabsState::saveAndSync(const QString& url, const QString& secret) {
    manager_.updateAuth(url, secret, [self = QPointer(this), url](bool ok) {
        if (!self)
            return;
        const SyncOutcome outcome = syncOutcome(url, ok);
        // The last error is read only now, after the attempt, so it can belong to this sync. The
        // outcome goes out as a number that the view can give back to syncTint(), while the
        // message is fixed at this moment.
        emit self->syncFinished(int(outcome), syncMessage(outcome, self->manager_.lastSyncError()));
    });
}

// Expects the number delivered by syncFinished(). The cast checks no range: any number other than
// emptyPassphrase is coloured from the connection state alone.
QString MainWindowTabsState::syncTint(int outcome) const {
    return tintName(syncMessageTint(SyncOutcome(outcome), manager_.cloudConnected(),
                                    manager_.hasCloudControlPlane()));
}

bool MainWindowTabsState::sendsPassphraseInClear(const QString& url) const {
    return app::sendsPassphraseInClear(url);
}

QString MainWindowTabsState::copyLinkTitle(bool copied) const {
    return app::copyLinkTitle(copied);
}

// If no link can be exported, the clipboard still loses its old content and receives an empty
// text.
void MainWindowTabsState::copyPairingLink() const {
    const QString link = manager_.exportPairingLink().value_or(QString());
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // One QMimeData carries both the text and the hint, which a plain setText() on the clipboard
    // could not do. Clipboard managers that honour this KDE hint keep the entry out of their
    // history. The clipboard takes ownership in setMimeData(), so the object must not be deleted
    // here.
    auto* data = new QMimeData;
    data->setText(link);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
}

void MainWindowTabsState::checkForUpdates() {
    updater_.checkForUpdates(true);
}

void MainWindowTabsState::installUpdate() {
    updater_.installAvailableUpdate();
}

QString MainWindowTabsState::savedToken() const {
    return update::Updater::loadSavedGitHubToken();
}

void MainWindowTabsState::saveToken(const QString& token) {
    update::Updater::saveGitHubToken(token);
}

QString MainWindowTabsState::tokenSaveTitle(bool saved) const {
    return app::tokenSaveTitle(saved);
}

void MainWindowTabsState::openTokenPage() const {
    QDesktopServices::openUrl(update::Updater::tokenPage());
}

// Stores the flag, lets the services follow it, and only when switching off clears the
// reachability gained through the mesh, which would otherwise outlive it. Switching on leaves that
// state alone.
void MainWindowTabsState::setBuiltInMesh(bool enabled) {
    manager_.changeSettings(
        [enabled](model::AppSettings& s) { s.builtInEasyTierEnabled = enabled; });
    manager_.configureNetworkingServices();
    if (!enabled)
        manager_.clearBuiltInP2PReachable();
}

// Index 3 stores lan, and an index outside the table leaves the setting as it was. No service call
// follows the change.
void MainWindowTabsState::setTransport(int index) {
    if (const auto mode = at(kTransports, index))
        manager_.changeSettings([mode](model::AppSettings& s) { s.defaultTransport = *mode; });
}

// The restart comes after the flag is stored, so tunnels started by it can read the new value; the
// other way round they would come up with the old one.
void MainWindowTabsState::setAutoDetectProxy(bool enabled) {
    manager_.changeSettings([enabled](model::AppSettings& s) { s.autoDetectProxy = enabled; });
    manager_.restartAllTunnels();
}

// The probe follows the change for the same reason: it takes no argument and has to find the new
// preference in the settings.
void MainWindowTabsState::setPreferLan(bool enabled) {
    manager_.changeSettings([enabled](model::AppSettings& s) { s.preferLanDirect = enabled; });
    manager_.probeLanReachability();
}

// Edits still waiting in the peers field are not applied by this switch; they take effect with
// applyNetwork().
void MainWindowTabsState::setUsePublicPeers(bool enabled) {
    // The stored peers, not the text of the field.
    manager_.updateEasyTierPeers(manager_.settings().customEasyTierPeers, enabled);
}

// The mirror of setUsePublicPeers(): the peers come from the field and the public-peers flag from
// the settings. A blank mesh address is stored as an empty string.
void MainWindowTabsState::applyNetwork(const QString& peers, const QString& meshIp) {
    manager_.updateEasyTierPeers(parsePeerField(peers), manager_.settings().usePublicEasyTierPeers);
    const QString trimmed = meshIp.trimmed();
    manager_.changeSettings([trimmed](model::AppSettings& s) { s.customMeshIp = trimmed; });
    // Both follow-up calls take no argument, so they come last, when the peers and the mesh
    // address are both stored.
    manager_.refreshWebBridgeMetadata();
    manager_.probeLanReachability();
}

QString MainWindowTabsState::applyTitle(bool applied) const {
    return app::applyTitle(applied);
}

void MainWindowTabsState::setQuality(int index) {
    // Saved only: the VNC launcher hands it to the viewer.
    if (const auto quality = at(kQualities, index))
        manager_.changeSettings([quality](model::AppSettings& s) { s.screenQuality = *quality; });
}

void MainWindowTabsState::setLaunchAtLogin(bool enabled) {
    manager_.setLaunchAtLogin(enabled);
}

// Gives each press its own ticket and returns it; hintDue() later carries the same number, so the
// view can tell which press has run out. Two quick presses get consecutive tickets and each fires
// after its own delay.
int MainWindowTabsState::scheduleHintReset(int hint) {
    const int ticket = ++lastHintTicket_;
    // Clamped before the cast so that it always names a real hint: -1 becomes copiedLink with 2000
    // ms, 7 becomes appliedNetwork with 1500 ms. This relies on those two staying first and last
    // in the enum.
    const auto delay = confirmationHintDuration(ConfirmationHint(std::clamp(
        hint, int(ConfirmationHint::copiedLink), int(ConfirmationHint::appliedNetwork))));
    // The ticket is captured by value because lastHintTicket_ may have moved on by the time the
    // timer fires.
    manager_.timers().scheduleOnce(delay, [self = QPointer(this), ticket] {
        if (self)
            emit self->hintDue(ticket);
    });
    return ticket;
}

}  // namespace app
