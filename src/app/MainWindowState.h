#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "app/AppStateHolder.h"
#include "model/DeviceInfo.h"

namespace network {
class BuiltInEasyTierManager;
}
namespace update {
class Updater;
}

namespace app {

class QuorManager;
class SetupWizardState;
class CredentialSheetState;

// The main window's state as its views read it: the frame's header and footer, the devices
// tab's cards and the sheets' texts, each computed by the window's rules from the application
// state, the updater, the mesh node and the tab holder; and the actions of its buttons, each
// one call on those objects. It follows their changes and reports them as one signal.
//
// Main thread only.
class MainWindowState final : public QObject {
    Q_OBJECT
    // The header.
    Q_PROPERTY(QString statusDot READ statusDot NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(bool updateVisible READ updateVisible NOTIFY changed)
    Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY changed)
    Q_PROPERTY(bool updateEnabled READ updateEnabled NOTIFY changed)
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
    // The footer.
    Q_PROPERTY(QString proxySymbol READ proxySymbol NOTIFY changed)
    Q_PROPERTY(QString proxyTint READ proxyTint NOTIFY changed)
    Q_PROPERTY(QString proxyText READ proxyText NOTIFY changed)
    Q_PROPERTY(bool meshVisible READ meshVisible NOTIFY changed)
    Q_PROPERTY(QString meshCircle READ meshCircle NOTIFY changed)
    Q_PROPERTY(QString meshText READ meshText NOTIFY changed)
    Q_PROPERTY(QString meshTextTint READ meshTextTint NOTIFY changed)
    Q_PROPERTY(QString meshHelp READ meshHelp NOTIFY changed)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString updaterStatus READ updaterStatus NOTIFY changed)
    Q_PROPERTY(QString updaterStatusTint READ updaterStatusTint NOTIFY changed)
    Q_PROPERTY(QString footerActionText READ footerActionText NOTIFY changed)
    // The devices tab.
    Q_PROPERTY(bool hasSyncError READ hasSyncError NOTIFY changed)
    Q_PROPERTY(QString syncErrorText READ syncErrorText NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY changed)
    // The add-machine sheet.
    Q_PROPERTY(int nextPort READ nextPort NOTIFY changed)
    Q_PROPERTY(QString loginName READ loginName CONSTANT)
    // Bumped by every log change, so that an open log sheet reads its lines again.
    Q_PROPERTY(int logRevision READ logRevision NOTIFY logsChanged)
    // The set-up wizard and the login sheets.
    Q_PROPERTY(QObject* wizard READ wizard CONSTANT)
    Q_PROPERTY(QObject* credentials READ credentials CONSTANT)

public:
    MainWindowState(QuorManager& manager, update::Updater& updater,
                    network::BuiltInEasyTierManager* mesh, AppStateHolder& uiState,
                    QString loginName, QObject* parent = nullptr);

    QString statusDot() const;
    QString statusText() const;
    QStringList tabTitles() const;
    int selectedTab() const;
    void setSelectedTab(int tab);
    bool updateVisible() const;
    QString updateTitle() const;
    bool updateEnabled() const;
    bool isSyncing() const;
    QString proxySymbol() const;
    QString proxyTint() const;
    QString proxyText() const;
    bool meshVisible() const;
    QString meshCircle() const;
    QString meshText() const;
    QString meshTextTint() const;
    QString meshHelp() const;
    QString versionText() const;
    QString updaterStatus() const;
    QString updaterStatusTint() const;
    QString footerActionText() const;
    bool hasSyncError() const;
    QString syncErrorText() const;
    QVariantList cards() const { return cards_; }
    QString emptyHint() const;
    int nextPort() const;
    QString loginName() const { return loginName_; }
    int logRevision() const { return logRevision_; }
    QObject* wizard() const;
    QObject* credentials() const;
    SetupWizardState& wizardState() const { return *wizard_; }
    CredentialSheetState& credentialSheet() const { return *credentials_; }

    // The header's and footer's buttons.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void runFooterAction();
    Q_INVOKABLE void openSetup();

    // The cards' buttons, on the device record the card was built with.
    Q_INVOKABLE void openStream(const QString& slug, const QString& mode);
    Q_INVOKABLE void openFiles(const QString& slug);
    // Whether the drop is taken; its local files that exist go to the file-transfer window.
    Q_INVOKABLE bool dropFiles(const QString& slug, const QList<QUrl>& urls);
    Q_INVOKABLE void connectVNC(const QString& slug);
    Q_INVOKABLE void connectHighPerf(const QString& slug);
    Q_INVOKABLE void openSSH(const QString& slug);
    Q_INVOKABLE void restartTunnel(const QString& slug);
    Q_INVOKABLE void stopTunnel(const QString& slug);
    Q_INVOKABLE void deleteDevice(const QString& slug);
    // The card's device record, for the sheets it opens.
    Q_INVOKABLE QVariantMap device(const QString& slug) const;

    // The add-machine sheet. `fields` holds the nine texts under the field names.
    Q_INVOKABLE QStringList manualFieldTitles(int nextPort) const;
    Q_INVOKABLE bool canAddManual(const QVariantMap& fields) const;
    Q_INVOKABLE void addManual(const QVariantMap& fields, int nextPort);

    // The log sheets.
    Q_INVOKABLE QString deviceLogTitle(const QString& name) const;
    Q_INVOKABLE QString hostLogTitle() const;
    Q_INVOKABLE QStringList deviceLogLines(const QString& slug) const;
    Q_INVOKABLE QStringList hostLogLines() const;
    Q_INVOKABLE QString logAreaText(const QStringList& lines, bool hostLog) const;
    Q_INVOKABLE QString copyButtonTitle(bool copied) const;
    // Clears the clipboard, then puts the lines on it as plain text.
    Q_INVOKABLE void copyLines(const QStringList& lines) const;

    // Reads everything again (the updater reports its changes through a hook).
    void reload() { rebuild(); }

signals:
    void changed();
    void selectedTabChanged();
    void logsChanged();

private:
    void rebuild();
    const model::DeviceInfo* cardDevice(const QString& slug) const;

    QuorManager& manager_;
    update::Updater& updater_;
    QPointer<network::BuiltInEasyTierManager> mesh_;
    AppStateHolder& uiState_;
    const QString loginName_;
    SetupWizardState* wizard_;
    CredentialSheetState* credentials_;
    QVariantList cards_;
    QMap<QString, model::DeviceInfo> cardDevices_;
    int logRevision_ = 0;
};

}  // namespace app
