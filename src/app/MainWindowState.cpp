/*
 * Turns the state of the manager, the updater, the mesh node and the tab holder into values the
 * views bind to, and turns button presses back into calls on those objects. The cards and their
 * device records are cached: rebuild() makes both together and then emits changed(). The header
 * and footer getters keep nothing and run the window's rules again on each read, so changed() is
 * just their cue to be read again. A card's button passes back its slug, cardDevice() finds the
 * record of the last rebuild, and a slug no longer there makes the press do nothing. Log changes
 * go round the rebuild through a revision counter.
 */
#include "app/MainWindowState.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTimer>

#include "app/CredentialSheetState.h"
#include "app/MainWindowRules.h"
#include "app/QuorManager.h"
#include "app/SetupWizardState.h"
#include "files/FileTransferUtils.h"
#include "network/BuiltInEasyTierManager.h"
#include "update/Updater.h"

namespace app {

namespace {

// Keeps the order of the items. The views find the values under these two keys, so a key renamed
// here must be renamed there too.
QVariantList symbolTexts(const QList<SymbolText>& items) {
    QVariantList list;
    for (const SymbolText& item : items)
        list.append(QVariantMap{{QStringLiteral("symbol"), item.symbol},
                                {QStringLiteral("text"), item.text}});
    return list;
}

// Flattens one card to plain values: tints go out as their names, and the slug goes along because
// the card's actions are called with it.
QVariantMap cardMap(const CardInputs& in) {
    const CardFace face = cardFace(in);
    QVariantList menu;
    // The mode travels as its raw string, which openStream() turns back into the enum when the
    // entry is chosen.
    for (const RouteMenuEntry& entry : face.routeMenu)
        menu.append(QVariantMap{{QStringLiteral("symbol"), entry.symbol},
                                {QStringLiteral("text"), entry.text},
                                {QStringLiteral("mode"), model::rawValue(entry.mode)}});
    return {
        {QStringLiteral("slug"), in.device.slug},
        {QStringLiteral("name"), in.device.name},
        {QStringLiteral("dot"), tintName(face.dot)},
        {QStringLiteral("badgeText"), face.badgeText},
        {QStringLiteral("badgeTint"), tintName(face.badgeTint)},
        {QStringLiteral("autoLoginBadge"), face.showsAutoLoginBadge},
        {QStringLiteral("address"), face.address},
        {QStringLiteral("routes"), symbolTexts(face.routes)},
        {QStringLiteral("streamControls"), face.showsStreamControls},
        {QStringLiteral("streamHelp"), face.streamHelp},
        {QStringLiteral("routeMenu"), menu},
        {QStringLiteral("filesHelp"), face.filesHelp},
        {QStringLiteral("highPerf"), face.showsHighPerf},
        {QStringLiteral("ssh"), face.showsSSH},
        {QStringLiteral("credSymbol"), face.credentialsButton.symbol},
        {QStringLiteral("credText"), face.credentialsButton.text},
        {QStringLiteral("disconnect"), face.showsDisconnect},
        {QStringLiteral("restartTunnel"), face.showsRestartTunnel},
        {QStringLiteral("dropHint"), face.dropHint},
        {QStringLiteral("acceptsDrop"), face.acceptsDrop},
    };
}

// The values fill the struct by position, so their order must stay that of the members of
// ManualDeviceFields. All nine are strings, so two swapped entries would still compile and put,
// say, the mesh address into the LAN field. A key absent from the map reads as empty text.
ManualDeviceFields manualFields(const QVariantMap& map) {
    const auto text = [&](const char* key) { return map.value(QLatin1String(key)).toString(); };
    return {text("slug"),    text("name"),       text("lanIp"),   text("meshIp"),   text("vncHost"),
            text("sshHost"), text("webVncHost"), text("sshUser"), text("localPort")};
}

}  // namespace

// The wizard and the login sheet state are children of this object and go with it. The login name
// is handed on from the member, as the parameter has been moved from by then; this works because
// loginName_ is declared before credentials_.
MainWindowState::MainWindowState(QuorManager& manager, update::Updater& updater,
                                 network::BuiltInEasyTierManager* mesh, AppStateHolder& uiState,
                                 QString loginName, QObject* parent)
    : QObject(parent),
      manager_(manager),
      updater_(updater),
      mesh_(mesh),
      uiState_(uiState),
      loginName_(std::move(loginName)),
      wizard_(new SetupWizardState(manager, this)),
      credentials_(new CredentialSheetState(manager, loginName_, this)) {
    // These signals share one signature, which lets a single loop connect them. A change that
    // touches several of them runs a full rebuild for each signal emitted.
    for (auto signal : {&QuorManager::settingsChanged, &QuorManager::teamSecretChanged,
                        &QuorManager::devicesChanged, &QuorManager::remoteDevicesChanged,
                        &QuorManager::statusesChanged, &QuorManager::reachabilityChanged,
                        &QuorManager::savedCredentialsChanged,
                        &QuorManager::detectedProxyPortChanged, &QuorManager::syncStateChanged})
        connect(&manager_, signal, this, &MainWindowState::rebuild);
    // Kept apart from rebuild() so that a new log line does not remake the cards. The counter goes
    // up before the signal, so a slot that reads logRevision sees the new number.
    connect(&manager_, &QuorManager::logsChanged, this, [this] {
        ++logRevision_;
        emit logsChanged();
    });
    connect(&updater_, &update::Updater::stateChanged, this, &MainWindowState::rebuild);
    // There may be no mesh node; the getters then treat the mesh as not running.
    if (mesh_) {
        connect(mesh_, &network::BuiltInEasyTierManager::isRunningChanged, this,
                &MainWindowState::rebuild);
        connect(mesh_, &network::BuiltInEasyTierManager::statusTextChanged, this,
                &MainWindowState::rebuild);
    }
    connect(&uiState_, &AppStateHolder::selectedTabChanged, this,
            &MainWindowState::selectedTabChanged);
    // Fills the cards from the present state, so the first read does not have to wait for a
    // signal.
    rebuild();
}

// Builds the cards and the records in local containers and swaps both in before emitting, so a
// slot on changed() that reads a card finds the matching record. Should two devices share a slug,
// both get a card, but the map holds the later one and the buttons of both act on it.
void MainWindowState::rebuild() {
    QVariantList cards;
    QMap<QString, model::DeviceInfo> devices;
    const model::AppSettings& settings = manager_.settings();
    for (const model::DeviceInfo& device : manager_.remoteDevices()) {
        CardInputs in;
        in.device = device;
        in.localPort = manager_.effectiveLocalPort(device);
        // A device with no status entry gets a default-constructed TunnelStatus.
        in.tunnelStatus = manager_.statuses().value(device.slug);
        const DirectRoutes direct =
            directRoutes(device.slug, settings.preferLanDirect, manager_.lanReachable(),
                         manager_.builtInP2PReachable(), manager_.meshReachable());
        in.isLanDirect = direct.isLanDirect;
        in.isP2PDirect = direct.isP2PDirect;
        in.hasSavedCred = manager_.savedCredSlugs().contains(device.slug);
        in.canStream = manager_.canStream(device);
        in.canSSH = manager_.canSSH(device);
        in.defaultTransport = settings.defaultTransport;
        cards.append(cardMap(in));
        devices.insert(device.slug, device);
    }
    cards_ = std::move(cards);
    cardDevices_ = std::move(devices);
    emit changed();
}

QString MainWindowState::statusDot() const {
    // The mesh pointer is tested first: a null one, whether never given or since destroyed, counts
    // as not running.
    return tintName(headerStatusLine(manager_.teamSecret(), manager_.cloudConnected(),
                                     manager_.hasCloudControlPlane(), mesh_ && mesh_->isRunning())
                        .dot);
}

QString MainWindowState::statusText() const {
    return headerStatusLine(manager_.teamSecret(), manager_.cloudConnected(),
                            manager_.hasCloudControlPlane(), mesh_ && mesh_->isRunning())
        .text;
}

// Titles follow the order of kAllTabs, the same list setSelectedTab() indexes, so a title's
// position is the number to select it with.
QStringList MainWindowState::tabTitles() const {
    QStringList titles;
    for (MainTab tab : AppStateHolder::kAllTabs)
        titles.append(tabTitle(tab));
    return titles;
}

// Gives the enum's own number, while the setter takes a position in kAllTabs. The two agree as
// long as that list holds the tabs in enum order, starting from zero.
int MainWindowState::selectedTab() const {
    return static_cast<int>(uiState_.selectedTab());
}

// A number outside the list is ignored: with three tabs, 0 to 2 would select and -1 or 3 would
// leave the selection as it is.
void MainWindowState::setSelectedTab(int tab) {
    if (tab >= 0 && tab < int(AppStateHolder::kAllTabs.size()))
        uiState_.setSelectedTab(AppStateHolder::kAllTabs[tab]);
}

bool MainWindowState::updateVisible() const {
    return updater_.availableRelease().has_value();
}

QString MainWindowState::updateTitle() const {
    const auto release = updater_.availableRelease();
    return release ? updateButtonTitle(release->version) : QString();
}

bool MainWindowState::updateEnabled() const {
    return !updater_.isBusy();
}

bool MainWindowState::isSyncing() const {
    return manager_.isSyncing();
}

QString MainWindowState::proxySymbol() const {
    return proxyLabel(manager_.settings().autoDetectProxy, manager_.detectedProxyPort()).symbol;
}

QString MainWindowState::proxyTint() const {
    return tintName(
        proxyLabel(manager_.settings().autoDetectProxy, manager_.detectedProxyPort()).tint);
}

QString MainWindowState::proxyText() const {
    return proxyLabel(manager_.settings().autoDetectProxy, manager_.detectedProxyPort()).text;
}

bool MainWindowState::meshVisible() const {
    return manager_.settings().builtInEasyTierEnabled;
}

QString MainWindowState::meshCircle() const {
    return tintName(meshIndicator(mesh_ && mesh_->isRunning()).circle);
}

QString MainWindowState::meshText() const {
    return meshIndicator(mesh_ && mesh_->isRunning()).text;
}

QString MainWindowState::meshTextTint() const {
    return tintName(meshIndicator(mesh_ && mesh_->isRunning()).textTint);
}

// Empty without a mesh node.
QString MainWindowState::meshHelp() const {
    return mesh_ ? mesh_->statusText() : QString();
}

// Declared CONSTANT, so bindings do not follow later changes: the application version has to be
// set before the views read this.
QString MainWindowState::versionText() const {
    return QStringLiteral("v") + QCoreApplication::applicationVersion();
}

QString MainWindowState::updaterStatus() const {
    return updater_.status();
}

QString MainWindowState::updaterStatusTint() const {
    // The app:: is needed because the member of the same name hides the free function. The log
    // title and copy button methods below qualify their calls for the same reason.
    return tintName(app::updaterStatusTint(updater_.availableRelease().has_value()));
}

QString MainWindowState::footerActionText() const {
    return footerAction(manager_.teamSecret(), manager_.hasCloudControlPlane(),
                        manager_.settings().controlPlaneURL)
        .text;
}

// Tells an error apart from none even if its message is empty, which syncErrorText() alone could
// not do.
bool MainWindowState::hasSyncError() const {
    return manager_.lastSyncError().has_value();
}

QString MainWindowState::syncErrorText() const {
    return manager_.lastSyncError().value_or(QString());
}

QString MainWindowState::emptyHint() const {
    return emptyDevicesHint(manager_.settings().hostEnabled, manager_.settings().hostName);
}

// Counts from the manager's devices(), not the remoteDevices() that make the cards. Gaps are not
// filled: hints 5901 and 5907 suggest 5908.
int MainWindowState::nextPort() const {
    return nextLocalPort(manager_.devices());
}

void MainWindowState::refresh() {
    // The callback may run after this object or the manager is gone, so it captures no `this` and
    // holds the manager through a QPointer that turns null. The host status is refreshed from the
    // callback, not right after the call.
    manager_.syncDevices(false, [manager = QPointer(&manager_)] {
        if (manager)
            manager->refreshLocalHostStatus();
    });
}

void MainWindowState::installUpdate() {
    updater_.installAvailableUpdate();
}

void MainWindowState::runFooterAction() {
    // Decided anew at the press from the same inputs as footerActionText(), so the action follows
    // the present settings even if the label has yet to be redrawn.
    const FooterAction action = footerAction(manager_.teamSecret(), manager_.hasCloudControlPlane(),
                                             manager_.settings().controlPlaneURL);
    if (action.kind == FooterAction::Kind::openPortal)
        QDesktopServices::openUrl(action.url);
    else
        manager_.setShowingOnboarding(true);
}

// Defined here because the header merely forward-declares the class, and the conversion to
// QObject* needs its full definition.
QObject* MainWindowState::wizard() const {
    return wizard_;
}

QObject* MainWindowState::credentials() const {
    return credentials_;
}

void MainWindowState::openSetup() {
    manager_.setShowingOnboarding(true);
}

// Null for an unknown slug. The pointer leads into cardDevices_ and lasts until the next rebuild()
// replaces that map, so work that runs later must take a copy of the record, as dropFiles() and
// deleteDevice() do.
const model::DeviceInfo* MainWindowState::cardDevice(const QString& slug) const {
    const auto found = cardDevices_.find(slug);
    return found == cardDevices_.end() ? nullptr : &*found;
}

void MainWindowState::openStream(const QString& slug, const QString& mode) {
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.openStreamViewer(*device, model::streamTransportModeFromRawValue(mode));
}

void MainWindowState::openFiles(const QString& slug) {
    // The empty list opens the transfer window with no files to send; dropFiles() makes the same
    // call with some.
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.openFileTransfer(*device, {});
}

// The result says whether the drop was accepted, not whether files were found. With two existing
// files and one missing, the two are passed on; with none existing, the answer is still true but
// no window opens.
bool MainWindowState::dropFiles(const QString& slug, const QList<QUrl>& urls) {
    const model::DeviceInfo* device = cardDevice(slug);
    // Asked again at the drop, since streaming may have become unavailable after the card was
    // built.
    if (!device || !manager_.canStream(*device))
        return false;
    files::FileTransferUtils::extractLocalFileURLs(
        urls, this, [this, device = *device](QList<QUrl> dropped) {
            const QList<QUrl> existing = droppedFileURLs(dropped);
            if (!existing.isEmpty())
                manager_.openFileTransfer(device, existing);
        });
    return true;
}

void MainWindowState::connectVNC(const QString& slug) {
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.connectVNC(*device);
}

void MainWindowState::connectHighPerf(const QString& slug) {
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.connectVNCHighPerformance(*device);
}

void MainWindowState::openSSH(const QString& slug) {
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.openSSH(*device);
}

void MainWindowState::restartTunnel(const QString& slug) {
    if (const model::DeviceInfo* device = cardDevice(slug))
        manager_.startTunnel(*device);
}

void MainWindowState::stopTunnel(const QString& slug) {
    // The manager needs just the slug here; the lookup serves to ignore a card that has gone.
    if (cardDevice(slug))
        manager_.stopTunnel(slug);
}

void MainWindowState::deleteDevice(const QString& slug) {
    const model::DeviceInfo* device = cardDevice(slug);
    if (!device)
        return;
    // After the press: the card that holds the button goes with its device.
    QTimer::singleShot(0, &manager_, [manager = &manager_, copy = *device] {
        manager->deleteDevice(copy, false);
    });
}

// An empty map for an unknown slug.
QVariantMap MainWindowState::device(const QString& slug) const {
    const model::DeviceInfo* found = cardDevice(slug);
    return found ? found->toJson().toVariantMap() : QVariantMap();
}

QStringList MainWindowState::manualFieldTitles(int nextPort) const {
    return manualDeviceFieldTitles(nextPort);
}

bool MainWindowState::canAddManual(const QVariantMap& fields) const {
    return canAddManualDevice(manualFields(fields));
}

// Checks the same rule as the "Add" button, so a call that bypasses the button adds nothing
// invalid. The fallback port comes from the caller rather than from nextPort(), which may have
// moved on meanwhile: with 5903 passed in, "5910" gives 5910 and an empty field gives 5903.
void MainWindowState::addManual(const QVariantMap& fields, int nextPort) {
    const ManualDeviceFields typed = manualFields(fields);
    if (!canAddManualDevice(typed))
        return;
    manager_.addManualDevice(trimSpacesAndTabs(typed.slug), trimSpacesAndTabs(typed.name),
                             trimSpacesAndTabs(typed.lanIp), trimSpacesAndTabs(typed.meshIp),
                             trimSpacesAndTabs(typed.vncHost), trimSpacesAndTabs(typed.sshHost),
                             trimSpacesAndTabs(typed.webVncHost), trimSpacesAndTabs(typed.sshUser),
                             readManualPort(typed.localPort, nextPort));
}

QString MainWindowState::deviceLogTitle(const QString& name) const {
    return app::deviceLogTitle(name);
}

QString MainWindowState::hostLogTitle() const {
    return app::hostLogTitle();
}

// Looks in the logs directly, not through cardDevice(), so lines the manager still holds can be
// read after the card has gone. An unknown slug gives an empty list.
QStringList MainWindowState::deviceLogLines(const QString& slug) const {
    return manager_.logs().value(slug);
}

// Asks the manager at each call and keeps no copy here.
QStringList MainWindowState::hostLogLines() const {
    return manager_.readHostTunnelLogs();
}

QString MainWindowState::logAreaText(const QStringList& lines, bool hostLog) const {
    return app::logAreaText(lines, hostLog);
}

QString MainWindowState::copyButtonTitle(bool copied) const {
    return app::copyButtonTitle(copied);
}

// Copies the lines it is given and does not read the log again, so the text is the caller's
// snapshot even if lines have arrived since.
void MainWindowState::copyLines(const QStringList& lines) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(copiedLogText(lines));
}

}  // namespace app
