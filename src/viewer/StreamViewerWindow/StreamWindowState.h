#pragma once

#include <functional>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "viewer/StreamViewerWindow/StreamMenuEntry.h"
#include "viewer/StreamViewerWindow/StreamTelemetryTexts.h"
#include "viewer/StreamViewerWindow/StreamWindowRules.h"

namespace viewer {

class StreamViewerController;
class StreamWindowColors;

// What the stream window's views show around the picture, worked out from the session's
// published state whenever it or its counters change, and the menus' actions. Main thread
// only; the controller outlives it.
class StreamWindowState : public QObject {
    Q_OBJECT
    // What the views read beside the rules: the session itself and the window's colours.
    Q_PROPERTY(QObject* controller READ controllerObject CONSTANT)
    Q_PROPERTY(QObject* colors READ colorsObject CONSTANT)
    Q_PROPERTY(QColor routeTint READ routeTint NOTIFY changed)
    Q_PROPERTY(QColor statusDotColor READ statusDotColor NOTIFY changed)
    Q_PROPERTY(bool cycleDisplayVisible READ cycleDisplayVisible NOTIFY changed)
    Q_PROPERTY(QString cycleDisplayText READ cycleDisplayText NOTIFY changed)
    Q_PROPERTY(QString shortcutSymbol READ shortcutSymbol NOTIFY changed)
    Q_PROPERTY(QColor shortcutColor READ shortcutColor NOTIFY changed)
    Q_PROPERTY(QString soundSymbol READ soundSymbol NOTIFY changed)
    Q_PROPERTY(QColor soundColor READ soundColor NOTIFY changed)
    Q_PROPERTY(QString displayMenuLabel READ displayMenuLabel NOTIFY changed)
    Q_PROPERTY(QVariantList displayMenu READ displayMenu NOTIFY changed)
    Q_PROPERTY(QVariantList moreMenu READ moreMenu NOTIFY changed)
    Q_PROPERTY(QVariantList telemetryMenu READ telemetryMenu NOTIFY changed)
    Q_PROPERTY(QString telemetrySummary READ telemetrySummary NOTIFY changed)
    Q_PROPERTY(QString faceStatusText READ faceStatusText NOTIFY changed)
    Q_PROPERTY(QColor faceStatusColor READ faceStatusColor NOTIFY changed)
    Q_PROPERTY(bool fecBadgeVisible READ fecBadgeVisible NOTIFY changed)
    // The toolbar controls' tips by id: {title, subtitle}.
    Q_PROPERTY(QVariantMap toolbarTips READ toolbarTips NOTIFY changed)
    Q_PROPERTY(QString telemetryTipTitle READ telemetryTipTitle NOTIFY changed)
    Q_PROPERTY(QString telemetryTipSubtitle READ telemetryTipSubtitle NOTIFY changed)
    Q_PROPERTY(QString hudRouteLine READ hudRouteLine NOTIFY changed)
    Q_PROPERTY(QString hudTimingLine READ hudTimingLine NOTIFY changed)
    Q_PROPERTY(QString hudEncoderLine READ hudEncoderLine NOTIFY changed)
    Q_PROPERTY(QString hudDatagramLine READ hudDatagramLine NOTIFY changed)
    // "lock", "status" or "" for none.
    Q_PROPERTY(QString stagePanel READ stagePanel NOTIFY changed)
    // The status panel's buttons with an error, by name: "retry", "tryEasyTier",
    // "tryCloudflare", "systemVnc".
    Q_PROPERTY(QStringList statusButtons READ statusButtons NOTIFY changed)
    // The status panel has a failure to show: its message and buttons instead of the spinner.
    Q_PROPERTY(bool statusHasError READ statusHasError NOTIFY changed)
    Q_PROPERTY(QString lockTitle READ lockTitle NOTIFY changed)
    Q_PROPERTY(QString lockHelpText READ lockHelpText CONSTANT)
    Q_PROPERTY(QString oneClickUnlockText READ oneClickUnlockText CONSTANT)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder CONSTANT)
    Q_PROPERTY(QString unlockText READ unlockText CONSTANT)
    Q_PROPERTY(QString lockPanelVncText READ lockPanelVncText CONSTANT)
    Q_PROPERTY(QString micPillText READ micPillText CONSTANT)
    Q_PROPERTY(QString relativeLockPillText READ relativeLockPillText CONSTANT)
    Q_PROPERTY(bool systemShortcutTapActive READ systemShortcutTapActive WRITE
                   setSystemShortcutTapActive NOTIFY changed)

public:
    // `maximize` is the window's maximize action.
    StreamWindowState(StreamViewerController* controller, std::function<void()> maximize,
                      QObject* parent = nullptr);

    QObject* controllerObject() const;
    QObject* colorsObject() const;
    StreamWindowInputs inputs() const;
    StreamLinkState link() const;

    QColor routeTint() const;
    QColor statusDotColor() const;
    bool cycleDisplayVisible() const { return toolbar::showsCycleDisplay(inputs()); }
    QString cycleDisplayText() const { return toolbar::cycleDisplayText(inputs()); }
    QString shortcutSymbol() const { return toolbar::shortcutSymbol(inputs()); }
    QColor shortcutColor() const { return toolbar::shortcutColor(inputs()); }
    QString soundSymbol() const { return toolbar::soundSymbol(inputs()); }
    QColor soundColor() const { return toolbar::soundColor(inputs()); }
    QString displayMenuLabel() const { return displayMenu::label(inputs()); }
    QVariantList displayMenu() const { return toVariantList(displayMenu::entries(inputs())); }
    QVariantList moreMenu() const { return toVariantList(moreMenu::entries(inputs())); }
    QVariantList telemetryMenu() const { return toVariantList(telemetryMenu::entries(inputs())); }
    QString telemetrySummary() const;
    QString faceStatusText() const;
    QColor faceStatusColor() const;
    bool fecBadgeVisible() const;
    QString telemetryTipTitle() const { return telemetry::tipTitle(link()); }
    QString telemetryTipSubtitle() const;
    QString hudRouteLine() const;
    QString hudTimingLine() const;
    QString hudEncoderLine() const;
    QString hudDatagramLine() const;
    QString stagePanel() const;
    QStringList statusButtons() const;
    bool statusHasError() const;
    QString lockTitle() const;
    static QString lockHelpText() { return rootView::lockHelpText(); }
    static QString oneClickUnlockText() { return rootView::oneClickUnlockText(); }
    static QString passwordPlaceholder() { return rootView::passwordPlaceholder(); }
    static QString unlockText() { return rootView::unlockText(); }
    static QString lockPanelVncText() { return rootView::lockPanelVncText(); }
    static QString micPillText() { return toolbar::micPillText(); }
    static QString relativeLockPillText() { return toolbar::relativeLockPillText(); }
    bool systemShortcutTapActive() const { return systemShortcutTapActive_; }
    void setSystemShortcutTapActive(bool active);

    QVariantMap toolbarTips() const;
    Q_INVOKABLE QString toolbarTipTitle(const QString& id) const;
    Q_INVOKABLE QString toolbarTipSubtitle(const QString& id) const;
    // Runs entry `index` of the menu "display", "more" or "telemetry" as the user chose it;
    // a disabled entry, a heading or a row out of range does nothing.
    Q_INVOKABLE void choose(const QString& menu, int index);
    // A status-panel button by its name.
    Q_INVOKABLE void pressStatusButton(const QString& name);
    Q_INVOKABLE static QString statusButtonText(const QString& name);
    // The lock panel's "Unlock" button for the field's text.
    Q_INVOKABLE static bool unlockEnabled(bool unlockInProgress, const QString& password) {
        return rootView::unlockButtonEnabled(unlockInProgress, password);
    }
    // The file-drop hint and the transfer toast over the picture.
    Q_INVOKABLE static QString dropHintTitle(const QString& deviceName);
    Q_INVOKABLE static QString dropHintCountLine(int hoveredFileCount);
    Q_INVOKABLE static QString toastTitle(const QString& deviceName, int activeTransferCount);
    Q_INVOKABLE static bool toastShown(bool toastVisible, int activeTransferCount, int itemCount);
    Q_INVOKABLE static bool toastShowsRow(int index);
    Q_INVOKABLE static QString toastPanelText();
    // The window's frame to its screen's available area, as a double click on the band does.
    Q_INVOKABLE void maximize();
    // System-shortcut capture on or off; the window takes or lets go of the keyboard.
    Q_INVOKABLE void toggleSystemShortcutCapture();
    void perform(const StreamMenuAction& action);

signals:
    void changed();

private:
    QPointer<StreamViewerController> controller_;
    std::function<void()> maximize_;
    StreamWindowColors* colors_;
    bool systemShortcutTapActive_ = false;
};

}  // namespace viewer
