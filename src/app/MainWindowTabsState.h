#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace network {
class BuiltInEasyTierManager;
}
namespace update {
class Updater;
}

namespace app {

class QuorManager;

// The share tab's and the settings tab's state as their views read it: the host checklist,
// the sharing form, the virtual display and keep-awake card, the passphrase, updates and network
// cards, each computed by the tabs' rules from the application state, the updater and the mesh
// node; and their buttons' actions, each one or a few calls on those objects. Settings changed
// here are saved through the application state's one settings writer.
//
// Main thread only.
class MainWindowTabsState final : public QObject {
    Q_OBJECT
    // Bumped by every change, for bindings that call one of the functions below.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    // The share tab.
    Q_PROPERTY(QVariantList hostRows READ hostRows NOTIFY changed)
    Q_PROPERTY(bool hostEnabled READ hostEnabled NOTIFY changed)
    Q_PROPERTY(QString hostSlug READ hostSlug NOTIFY changed)
    Q_PROPERTY(QString hostName READ hostName NOTIFY changed)
    Q_PROPERTY(QString hostSshUser READ hostSshUser NOTIFY changed)
    Q_PROPERTY(QString sharingTitle READ sharingTitle NOTIFY changed)
    Q_PROPERTY(QString bindTitle READ bindTitle NOTIFY changed)
    Q_PROPERTY(QString lanIpText READ lanIpText NOTIFY changed)
    Q_PROPERTY(bool hasCloudControlPlane READ hasCloudControlPlane NOTIFY changed)
    Q_PROPERTY(bool virtualDisplayActive READ virtualDisplayActive NOTIFY changed)
    Q_PROPERTY(bool virtualDisplayEnabled READ virtualDisplayEnabled NOTIFY changed)
    Q_PROPERTY(bool virtualDisplaySupported READ virtualDisplaySupported CONSTANT)
    Q_PROPERTY(int presetIndex READ presetIndex NOTIFY changed)
    Q_PROPERTY(QStringList presetTitles READ presetTitles CONSTANT)
    Q_PROPERTY(bool preventSleep READ preventSleep NOTIFY changed)
    Q_PROPERTY(bool sleepAssertionActive READ sleepAssertionActive NOTIFY changed)
    // The settings tab.
    Q_PROPERTY(QString controlPlaneURL READ controlPlaneURL NOTIFY changed)
    Q_PROPERTY(QString teamSecret READ teamSecret NOTIFY changed)
    Q_PROPERTY(bool canCopyLink READ canCopyLink NOTIFY changed)
    Q_PROPERTY(QString plainHttpWarning READ plainHttpWarning CONSTANT)
    Q_PROPERTY(QString tokenLabel READ tokenLabel NOTIFY changed)
    Q_PROPERTY(QString tokenTint READ tokenTint NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(bool hasRelease READ hasRelease NOTIFY changed)
    Q_PROPERTY(QString installTitle READ installTitle NOTIFY changed)
    Q_PROPERTY(bool updaterBusy READ updaterBusy NOTIFY changed)
    Q_PROPERTY(QString updaterStatus READ updaterStatus NOTIFY changed)
    Q_PROPERTY(QString updaterStatusTint READ updaterStatusTint NOTIFY changed)
    // The network card.
    Q_PROPERTY(QString peersText READ peersText NOTIFY changed)
    Q_PROPERTY(QString customMeshIp READ customMeshIp NOTIFY changed)
    Q_PROPERTY(bool builtInMesh READ builtInMesh NOTIFY changed)
    Q_PROPERTY(int transportIndex READ transportIndex NOTIFY changed)
    Q_PROPERTY(bool autoDetectProxy READ autoDetectProxy NOTIFY changed)
    Q_PROPERTY(bool preferLan READ preferLan NOTIFY changed)
    Q_PROPERTY(bool usePublicPeers READ usePublicPeers NOTIFY changed)
    Q_PROPERTY(int qualityIndex READ qualityIndex NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)

public:
    MainWindowTabsState(QuorManager& manager, update::Updater& updater,
                        network::BuiltInEasyTierManager* mesh, QObject* parent = nullptr);

    int revision() const { return revision_; }
    QVariantList hostRows() const;
    bool hostEnabled() const;
    QString hostSlug() const;
    QString hostName() const;
    QString hostSshUser() const;
    QString sharingTitle() const;
    QString bindTitle() const;
    QString lanIpText() const;
    bool hasCloudControlPlane() const;
    bool virtualDisplayActive() const;
    bool virtualDisplayEnabled() const;
    bool virtualDisplaySupported() const;
    int presetIndex() const;
    QStringList presetTitles() const;
    bool preventSleep() const;
    bool sleepAssertionActive() const;
    QString controlPlaneURL() const;
    QString teamSecret() const;
    bool canCopyLink() const;
    QString plainHttpWarning() const;
    QString tokenLabel() const;
    QString tokenTint() const;
    QString versionLine() const;
    bool hasRelease() const;
    QString installTitle() const;
    bool updaterBusy() const;
    QString updaterStatus() const;
    QString updaterStatusTint() const;
    QString peersText() const;
    QString customMeshIp() const;
    bool builtInMesh() const;
    int transportIndex() const;
    bool autoDetectProxy() const;
    bool preferLan() const;
    bool usePublicPeers() const;
    int qualityIndex() const;
    bool launchAtLogin() const;

    // The share tab.
    Q_INVOKABLE bool formReady(const QString& slug, bool isRegistering) const;
    Q_INVOKABLE void recheck();
    // A checklist button that acts here (the log and credential rows open their sheets in the
    // view); returns the red line it leaves in the tab's message, empty for none.
    Q_INVOKABLE QString runCheckAction(int row);
    // {"isError": bool, "message": text}.
    Q_INVOKABLE QVariantMap enableSharing(const QString& slug, const QString& name,
                                          const QString& sshUser);
    // Ends in bindFinished.
    Q_INVOKABLE void bindTunnel(const QString& slug, const QString& name, const QString& sshUser);
    Q_INVOKABLE QString stopSharing();
    Q_INVOKABLE void setVirtualDisplay(bool enabled);
    Q_INVOKABLE void choosePreset(int index);
    Q_INVOKABLE void setPreventSleep(bool enabled);
    Q_INVOKABLE void openSetup();

    // The settings tab. Ends in syncFinished.
    Q_INVOKABLE void saveAndSync(const QString& url, const QString& secret);
    // The colour of a Save & Sync message, from the sync state now.
    Q_INVOKABLE QString syncTint(int outcome) const;
    Q_INVOKABLE bool sendsPassphraseInClear(const QString& url) const;
    Q_INVOKABLE QString copyLinkTitle(bool copied) const;
    // Puts the pairing link on the clipboard, marked as a secret for clipboard managers.
    Q_INVOKABLE void copyPairingLink() const;
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE QString savedToken() const;
    Q_INVOKABLE void saveToken(const QString& token);
    Q_INVOKABLE QString tokenSaveTitle(bool saved) const;
    Q_INVOKABLE void openTokenPage() const;

    // The network card.
    Q_INVOKABLE void setBuiltInMesh(bool enabled);
    Q_INVOKABLE void setTransport(int index);
    Q_INVOKABLE void setAutoDetectProxy(bool enabled);
    Q_INVOKABLE void setPreferLan(bool enabled);
    Q_INVOKABLE void setUsePublicPeers(bool enabled);
    Q_INVOKABLE void applyNetwork(const QString& peers, const QString& meshIp);
    Q_INVOKABLE QString applyTitle(bool applied) const;
    Q_INVOKABLE void setQuality(int index);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);

    // A confirmation hint of a button (a ConfirmationHint) ends after its fixed delay on the
    // application's main-thread timers: the answer is a ticket that hintDue names then. A view
    // ends only the hints whose tickets it was given, so a tab shown afresh is not touched by
    // the resets of the one before.
    Q_INVOKABLE int scheduleHintReset(int hint);

signals:
    void changed();
    void hintDue(int ticket);
    void bindFinished(bool isError, const QString& message);
    void syncFinished(int outcome, const QString& message);

private:
    void bump();

    QuorManager& manager_;
    update::Updater& updater_;
    QPointer<network::BuiltInEasyTierManager> mesh_;
    int revision_ = 0;
    int lastHintTicket_ = 0;
};

}  // namespace app
