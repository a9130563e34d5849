#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "app/SetupWizardRules.h"
#include "model/CloudflareBootstrap.h"

namespace app {

class QuorManager;

// The set-up wizard's view state (what the user typed, a busy flag and two message lines) and
// its actions, each a call on the application state or the control-centre deployment. It opens
// afresh whenever the application state asks for the wizard, and closes by clearing that
// request. An operation that outlives its showing writes nothing into a later one.
//
// Main thread only.
class SetupWizardState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QString domain READ domain WRITE setDomain NOTIFY changed)
    Q_PROPERTY(QString teamSecret READ teamSecret WRITE setTeamSecret NOTIFY changed)
    Q_PROPERTY(QString cfToken READ cfToken WRITE setCfToken NOTIFY changed)
    Q_PROPERTY(QString existingURL READ existingURL WRITE setExistingURL NOTIFY changed)
    Q_PROPERTY(QString pairingPaste READ pairingPaste WRITE setPairingPaste NOTIFY changed)
    Q_PROPERTY(bool enableHostNow READ enableHostNow WRITE setEnableHostNow NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
    Q_PROPERTY(bool primaryDisabled READ primaryDisabled NOTIFY changed)

public:
    struct Deployment {
        // The control centre's script; empty when it is missing.
        std::function<QByteArray()> workerScript;
        model::CloudflareBootstrap::BootstrapEndpoints endpoints;
    };
    SetupWizardState(QuorManager& manager, Deployment deployment, QObject* parent = nullptr);
    explicit SetupWizardState(QuorManager& manager, QObject* parent = nullptr);

    // Where the deployment goes and what it uploads; for a test's own service.
    void setDeployment(Deployment deployment);

    bool showing() const;
    int mode() const { return static_cast<int>(mode_); }
    void setMode(int mode);
    QString domain() const { return domain_; }
    void setDomain(const QString& text) { set(domain_, text); }
    QString teamSecret() const { return teamSecret_; }
    void setTeamSecret(const QString& text) { set(teamSecret_, text); }
    QString cfToken() const { return cfToken_; }
    void setCfToken(const QString& text) { set(cfToken_, text); }
    QString existingURL() const { return existingURL_; }
    void setExistingURL(const QString& text) { set(existingURL_, text); }
    QString pairingPaste() const { return pairingPaste_; }
    void setPairingPaste(const QString& text) { set(pairingPaste_, text); }
    bool enableHostNow() const { return enableHostNow_; }
    void setEnableHostNow(bool on);
    QString progressText() const { return progressText_; }
    QString errorText() const { return errorText_; }
    bool busy() const { return busy_; }
    QString primaryTitle() const;
    bool primaryDisabled() const;

    // Starts the view state anew from the application state.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void generate();
    Q_INVOKABLE void parse();
    // The main button: quick start, join or deployment by the mode.
    Q_INVOKABLE void runPrimary();
    Q_INVOKABLE void dismiss();

signals:
    void showingChanged();
    void changed();

private:
    void set(QString& field, const QString& text);
    void runP2PQuickStart();
    void runJoin();
    void runBootstrap();
    void finish(int showing, bool ok, const QString& error);

    QuorManager& manager_;
    Deployment deployment_;
    // Counts the showings, so that a late answer knows whether its showing is still open.
    int showingCount_ = 0;
    WizardMode mode_ = WizardMode::quickStart;
    QString domain_;
    QString teamSecret_;
    QString cfToken_;
    QString existingURL_;
    QString pairingPaste_;
    bool enableHostNow_ = true;
    QString progressText_;
    QString errorText_;
    bool busy_ = false;
};

}  // namespace app
