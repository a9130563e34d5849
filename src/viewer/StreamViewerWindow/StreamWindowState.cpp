/*
 * Joins the session's controller to the window's views in both directions. Going out, inputs() and
 * link() copy the controller's state and the rules turn the copies into properties; the
 * controller's signal and the counters' signal both end in the one changed signal, after which
 * views read again. Coming back, a menu row arrives as an index and a status button as a name, and
 * most of these end in perform(), which makes the controller call. Session values are not cached
 * here; the only state kept is the shortcut grab flag, which is set from outside.
 */
#include "viewer/StreamViewerWindow/StreamWindowState.h"

#include "files/TransferQueueRules.h"

#include "viewer/StreamViewerController.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"

namespace viewer {

// The controller must not be null here, as its counters are dereferenced at once, though later
// methods do test the pointer. The colours object has this one as parent and is deleted with it.
StreamWindowState::StreamWindowState(StreamViewerController* controller,
                                     std::function<void()> maximize, QObject* parent)
    : QObject(parent),
      controller_(controller),
      maximize_(std::move(maximize)),
      colors_(new StreamWindowColors(this)) {
    // Connects signal to signal, so a change in the session is passed straight on as changed
    // without a slot between.
    QObject::connect(controller, &StreamViewerController::stateChanged, this,
                     &StreamWindowState::changed);
    QObject::connect(controller->perfStats(), &StreamPerfStats::changed, this,
                     &StreamWindowState::changed);
}

// The QPointer turns null when the controller is destroyed, so this gives null then and not a
// dangling pointer.
QObject* StreamWindowState::controllerObject() const {
    return controller_.data();
}

QObject* StreamWindowState::colorsObject() const {
    return colors_;
}

// Takes a new snapshot on each call. Without a controller the struct's defaults stand: not
// connected, no displays, a target of 60 and the virtual display marked as supported.
StreamWindowInputs StreamWindowState::inputs() const {
    StreamWindowInputs in;
    if (!controller_)
        return in;
    const StreamViewerController& c = *controller_;
    in.isConnected = c.isConnected();
    in.micEnabled = c.micEnabled();
    in.relativeMouseLocked = c.relativeMouseLocked();
    in.captureSystemShortcuts = c.captureSystemShortcuts();
    // The one input that comes from this object and not from the session.
    in.systemShortcutTapActive = systemShortcutTapActive_;
    in.audioMuted = c.audioMuted();
    in.showPerfHud = controller_->perfStats()->showPerfHud();
    in.remoteDisplays = c.remoteDisplays();
    in.selectedRemoteDisplayID = c.selectedRemoteDisplayID();
    in.remoteVirtualDisplaySupported = c.remoteVirtualDisplaySupported();
    in.remoteVirtualDisplayEnabled = c.remoteVirtualDisplayEnabled();
    in.remoteVirtualDisplayPreset = c.remoteVirtualDisplayPreset();
    in.targetFps = c.targetFps();
    in.streamResolutionLabel = c.streamResolutionLabel();
    in.selectedTransport = c.selectedTransport();
    return in;
}

// The values are given by position, so their order must follow StreamLinkState. Without a
// controller the result is a default state, which routeTint and statusDotColor then use as it is.
StreamLinkState StreamWindowState::link() const {
    if (!controller_)
        return {};
    const StreamViewerController& c = *controller_;
    return {c.routeLabel(), c.isConnected(), c.udpActive(), c.udpPunching(), c.effectiveAutoKbps()};
}

QColor StreamWindowState::routeTint() const {
    return StreamWindowColors::routeTint(link().routeLabel);
}

QColor StreamWindowState::statusDotColor() const {
    return toolbar::statusDotColor(link().isConnected);
}

// Forms a whole function body: it returns an empty value without a controller, else names the
// counters `stats` and returns the expression, which may use that name because it is evaluated
// after the guard. The empty value is an empty string, false or an invalid colour, depending on
// the return type. The macro ends with its own semicolon, so the uses have none.
#define WITH_STATS(expr)                                      \
    if (!controller_)                                         \
        return {};                                            \
    const StreamPerfStats& stats = *controller_->perfStats(); \
    return expr;

QString StreamWindowState::telemetrySummary() const {
    WITH_STATS(telemetry::summaryRow(stats,
                                     link()))} QString StreamWindowState::faceStatusText() const {
    WITH_STATS(telemetry::faceStatusText(stats, link()))} QColor
    StreamWindowState::faceStatusColor() const {
    WITH_STATS(telemetry::faceStatusColor(stats, link()))
}
bool StreamWindowState::fecBadgeVisible() const {WITH_STATS(telemetry::showsFecBadge(
    stats, link()))} QString StreamWindowState::telemetryTipSubtitle() const {
    WITH_STATS(telemetry::tipSubtitle(stats,
                                      link()))} QString StreamWindowState::hudRouteLine() const {
    // Needs only the route's label from the link, while the timing and datagram lines take the
    // whole link and the encoder line just the counters.
    WITH_STATS(perfHud::routeLine(stats, link().routeLabel))} QString
    StreamWindowState::hudTimingLine() const {
        WITH_STATS(perfHud::timingLine(stats, link()))} QString
    StreamWindowState::hudEncoderLine() const {WITH_STATS(perfHud::encoderLine(stats))} QString
    StreamWindowState::hudDatagramLine() const {WITH_STATS(perfHud::datagramLine(stats, link()))}
#undef WITH_STATS

// Gives the panel as a name for the views. No panel and no controller both give an empty string.
QString StreamWindowState::stagePanel() const {
    if (!controller_)
        return {};
    switch (rootView::panel(controller_->remoteScreenLocked(), controller_->isConnected())) {
        case rootView::Panel::lock:
            return QStringLiteral("lock");
        case rootView::Panel::status:
            return QStringLiteral("status");
        case rootView::Panel::none:
            break;
    }
    return {};
}

namespace {

// These names are what the views receive and send back. pressStatusButton compares against the
// same words written out again, so a renamed one must be changed there too.
QString statusButtonName(rootView::StatusButton button) {
    switch (button) {
        case rootView::StatusButton::retry:
            return QStringLiteral("retry");
        case rootView::StatusButton::tryEasyTier:
            return QStringLiteral("tryEasyTier");
        case rootView::StatusButton::tryCloudflare:
            return QStringLiteral("tryCloudflare");
        case rootView::StatusButton::systemVnc:
            return QStringLiteral("systemVnc");
    }
    return {};
}

}  // namespace

// The list stays empty until there is an error. The test is whether a message is present, not
// whether it has text, so an empty message still brings the buttons.
QStringList StreamWindowState::statusButtons() const {
    QStringList names;
    if (!controller_ || !controller_->errorMessage())
        return names;
    for (rootView::StatusButton button : rootView::statusButtons(controller_->selectedTransport()))
        names.append(statusButtonName(button));
    return names;
}

// Makes the same test as statusButtons, so an error and its buttons appear together.
bool StreamWindowState::statusHasError() const {
    return controller_ && controller_->errorMessage().has_value();
}

QString StreamWindowState::lockTitle() const {
    return controller_ ? rootView::lockTitle(controller_->deviceName()) : QString();
}

// Finds the button by comparing the name with statusButtonName for each of the four, so the names
// are not spelled out again. A button missing from this list would get an empty text, as an
// unknown name does.
QString StreamWindowState::statusButtonText(const QString& name) {
    using B = rootView::StatusButton;
    for (B button : {B::retry, B::tryEasyTier, B::tryCloudflare, B::systemVnc})
        if (statusButtonName(button) == name)
            return rootView::statusButtonText(button);
    return {};
}

void StreamWindowState::maximize() {
    // Calling an empty std::function throws, so a window that passes no action gets no effect
    // instead.
    if (maximize_)
        maximize_();
}

// Changes only the wish to capture. Whether the grab is held comes separately through
// setSystemShortcutTapActive, and until then shortcutSymbol shows the warning.
void StreamWindowState::toggleSystemShortcutCapture() {
    if (controller_)
        controller_->setCaptureSystemShortcuts(!controller_->captureSystemShortcuts());
}

void StreamWindowState::setSystemShortcutTapActive(bool active) {
    // The signal makes views read all the properties bound to it again, so setting the same value
    // stays silent. This also keeps a two-way binding from looping.
    if (systemShortcutTapActive_ == active)
        return;
    systemShortcutTapActive_ = active;
    emit changed();
}

// One snapshot serves all the tips, so they agree with each other. An id that toolbar::tip does
// not know would still get an entry, with empty texts.
QVariantMap StreamWindowState::toolbarTips() const {
    const StreamWindowInputs in = inputs();
    QVariantMap tips;
    for (const char* id :
         {"micLiveChip", "relLockChip", "cycleDisplay", "displayMenu", "shortcutCapture",
          "audioMute", "fileTransfer", "reconnect", "moreMenu"}) {
        const ToolbarTipText tip = toolbar::tip(QString::fromLatin1(id), in);
        tips.insert(QString::fromLatin1(id),
                    QVariantMap{{QStringLiteral("title"), tip.title},
                                {QStringLiteral("subtitle"), tip.subtitle}});
    }
    return tips;
}

QString StreamWindowState::toolbarTipTitle(const QString& id) const {
    return toolbar::tip(id, inputs()).title;
}

QString StreamWindowState::toolbarTipSubtitle(const QString& id) const {
    return toolbar::tip(id, inputs()).subtitle;
}

// Builds the named menu again from the current state and looks up the row. With two displays,
// index 2 of "display" is the second one, since the heading is 0. An unknown menu name leaves the
// list empty, so no index is in range.
void StreamWindowState::choose(const QString& menu, int index) {
    StreamMenu entries;
    if (menu == QLatin1String("display"))
        entries = displayMenu::entries(inputs());
    else if (menu == QLatin1String("more"))
        entries = moreMenu::entries(inputs());
    else if (menu == QLatin1String("telemetry"))
        entries = telemetryMenu::entries(inputs());
    if (index < 0 || size_t(index) >= entries.size())
        return;
    const StreamMenuEntry& entry = entries[size_t(index)];
    // Checked against the menu just built, so a row that was enabled when drawn but has since been
    // disabled is refused.
    if (entry.kind != StreamMenuEntry::Kind::button || !entry.enabled)
        return;
    // The entry refers to the local list, which lives until perform returns, even if the action
    // changes the session.
    perform(entry.action);
}

// Retry connects again with the transport as it is. The two "try" buttons go through perform, so
// they take the same steps as choosing that transport in the telemetry menu. An unknown name does
// nothing.
void StreamWindowState::pressStatusButton(const QString& name) {
    if (!controller_)
        return;
    using model::StreamTransportMode;
    if (name == QLatin1String("retry"))
        controller_->connect(false);
    else if (name == QLatin1String("tryEasyTier"))
        perform({.kind = StreamMenuAction::Kind::selectTransport,
                 .transport = StreamTransportMode::easyTier});
    else if (name == QLatin1String("tryCloudflare"))
        perform({.kind = StreamMenuAction::Kind::selectTransport,
                 .transport = StreamTransportMode::cloudflare});
    else if (name == QLatin1String("systemVnc"))
        controller_->fallbackToVNC();
}

void StreamWindowState::perform(const StreamMenuAction& action) {
    // This guard covers every action, so a maximize chosen from the menu needs a controller, while
    // the maximize() method does not.
    if (!controller_)
        return;
    StreamViewerController& c = *controller_;
    using Kind = StreamMenuAction::Kind;
    switch (action.kind) {
        case Kind::none:
            return;
        case Kind::selectRemoteDisplay:
            c.sendSelectRemoteDisplay(action.displayId);
            return;
        case Kind::virtualDisplayChange:
            c.sendVirtualDisplayChange(action.flag, action.preset);
            return;
        case Kind::matchWindowResolution:
            c.sendAdaptiveVirtualDisplayToMatchWindow();
            return;
        case Kind::chooseTargetFps:
            c.chooseTargetFps(action.fps);
            return;
        case Kind::selectTransport:
            // The choice is stored before connecting, so that the new attempt starts with it.
            c.setSelectedTransport(action.transport);
            c.connect(false);
            return;
        case Kind::togglePerfHud:
            // Flips the value found at this moment, so performing it twice restores the first
            // state. The mouse lock and virtual display actions carry their target instead, and
            // repeating them asks for the same state.
            c.perfStats()->setShowPerfHud(!c.perfStats()->showPerfHud());
            return;
        case Kind::toggleMic:
            c.toggleMic();
            return;
        case Kind::setRelativeMouseLock:
            c.setRelativeMouseLock(action.flag);
            return;
        case Kind::pushClipboard:
            c.sendLocalClipboard(true);
            return;
        case Kind::maximize:
            if (maximize_)
                maximize_();
            return;
        case Kind::fallbackVNC:
            c.fallbackToVNC();
            return;
    }
}

// This and the toast functions below are static and pass the views' own values to the transfer
// queue's rules, so they work without a session.
QString StreamWindowState::dropHintTitle(const QString& deviceName) {
    return files::transferQueue::dropHintTitle(deviceName);
}

QString StreamWindowState::dropHintCountLine(int hoveredFileCount) {
    return files::transferQueue::dropHintCountLine(hoveredFileCount);
}

QString StreamWindowState::toastTitle(const QString& deviceName, int activeTransferCount) {
    return files::transferQueue::toastTitle(deviceName, activeTransferCount);
}

bool StreamWindowState::toastShown(bool toastVisible, int activeTransferCount, int itemCount) {
    return files::transferQueue::toastShown(toastVisible, activeTransferCount, itemCount);
}

bool StreamWindowState::toastShowsRow(int index) {
    // Rows 0 to kToastRows - 1 are shown; a negative index is not.
    return index >= 0 && index < files::transferQueue::kToastRows;
}

QString StreamWindowState::toastPanelText() {
    return files::transferQueue::toastPanelText();
}

}  // namespace viewer
