/*
 * Keeps the set-up wizard's fields and runs its three operations: quick start, join and
 * deployment. Each operation sets busy_, remembers showingCount_ and calls the manager; the
 * outcome comes back through finish(), which drops it if the count has moved on. reset() raises
 * the count and refills the fields whenever the manager starts showing the wizard. Nearly all
 * properties share the signal changed, so methods write their fields first and emit afterwards.
 */
#include "app/SetupWizardState.h"

#include <QPointer>

#include "app/QuorManager.h"
#include "model/ControlCentreService.h"

namespace app {

SetupWizardState::SetupWizardState(QuorManager& manager, Deployment deployment, QObject* parent)
    : QObject(parent), manager_(manager), deployment_(std::move(deployment)) {
    // Fills in the default script source, so that runBootstrap() can call workerScript without
    // testing it.
    if (!deployment_.workerScript)
        deployment_.workerScript = [] { return model::controlCentreServiceScript(); };
    // The fields are reset before showingChanged goes out, so whoever reacts to it already reads
    // the new values.
    connect(&manager_, &QuorManager::showingOnboardingChanged, this, [this] {
        if (manager_.showingOnboarding())
            reset();
        emit showingChanged();
    });
    // The manager may have asked for the wizard before this object existed, and then no signal
    // announces it.
    if (manager_.showingOnboarding())
        reset();
}

SetupWizardState::SetupWizardState(QuorManager& manager, QObject* parent)
    : SetupWizardState(manager, Deployment{}, parent) {}

void SetupWizardState::setDeployment(Deployment deployment) {
    // An empty function leaves the present script source in place, whereas the endpoints are
    // replaced in either case.
    if (deployment.workerScript)
        deployment_.workerScript = std::move(deployment.workerScript);
    deployment_.endpoints = std::move(deployment.endpoints);
}

bool SetupWizardState::showing() const {
    return manager_.showingOnboarding();
}

// Equal text emits nothing, so a view that writes back what it was just told does not start a
// loop.
void SetupWizardState::set(QString& field, const QString& text) {
    if (field == text)
        return;
    field = text;
    emit changed();
}

void SetupWizardState::setMode(int mode) {
    // Out-of-range numbers move to the nearest mode: -1 becomes quickStart and 7 becomes
    // ownCloudflare. The bounds must follow the enum.
    const auto chosen = static_cast<WizardMode>(std::clamp(mode, 0, 2));
    if (chosen == mode_)
        return;
    mode_ = chosen;
    emit changed();
}

void SetupWizardState::setEnableHostNow(bool on) {
    if (on == enableHostNow_)
        return;
    enableHostNow_ = on;
    emit changed();
}

QString SetupWizardState::primaryTitle() const {
    return wizardPrimaryTitle(mode_, existingURL_);
}

bool SetupWizardState::primaryDisabled() const {
    return wizardPrimaryDisabled(mode_, teamSecret_, cfToken_, domain_);
}

void SetupWizardState::reset() {
    // Makes the answers of any operation still running stale, which is why busy_ can be cleared
    // below without waiting for it.
    ++showingCount_;
    const WizardOpening opening =
        wizardOpening(manager_.settings().controlPlaneURL, manager_.teamSecret(),
                      [] { return generatePassphrase(); });
    mode_ = opening.mode;
    existingURL_ = opening.existingURL;
    teamSecret_ = opening.teamSecret;
    domain_.clear();
    cfToken_.clear();
    pairingPaste_.clear();
    enableHostNow_ = true;
    progressText_.clear();
    errorText_.clear();
    busy_ = false;
    emit changed();
}

void SetupWizardState::generate() {
    set(teamSecret_, generatePassphrase());
}

void SetupWizardState::parse() {
    // A link overwrites both secret and URL, while unreadable input leaves them as typed. The
    // link's custom peers are not stored here; runJoin() parses the paste again for them.
    const auto link = QuorManager::parsePairingInput(pairingPaste_);
    if (link) {
        teamSecret_ = link->secret;
        existingURL_ = link->controlPlaneURL;
        errorText_.clear();
    } else {
        errorText_ = wizardUnrecognizedLinkError();
    }
    emit changed();
}

void SetupWizardState::runPrimary() {
    // The method can be invoked without the button, so the button's rule is enforced here as well.
    if (busy_ || primaryDisabled())
        return;
    switch (mode_) {
        case WizardMode::quickStart:
            runP2PQuickStart();
            break;
        case WizardMode::join:
            runJoin();
            break;
        case WizardMode::ownCloudflare:
            runBootstrap();
            break;
    }
}

void SetupWizardState::dismiss() {
    manager_.setShowingOnboarding(false);
}

// Ends a running operation: closes the sheet on success, else shows the error and returns to
// idle. Nothing happens when the showing it was started in is over.
void SetupWizardState::finish(int showing, bool ok, const QString& error) {
    // An operation begun in showing 3 is ignored once the wizard has opened again as showing 4.
    // Closing alone does not raise the count, so an answer arriving while the wizard is closed
    // still passes; the next reset() overwrites what it wrote.
    if (showing != showingCount_)
        return;
    busy_ = false;
    if (ok) {
        emit changed();
        dismiss();
        return;
    }
    progressText_.clear();
    errorText_ = error;
    emit changed();
}

void SetupWizardState::runP2PQuickStart() {
    busy_ = true;
    errorText_.clear();
    progressText_ = wizardQuickStartProgress();
    emit changed();
    const int showing = showingCount_;
    // Copied before the manager is called, since a reset() in between would turn the flag back on.
    const bool shareThisMachine = enableHostNow_;
    const bool ok = manager_.updateP2POnlyAuth(teamSecret_, std::nullopt);
    if (ok && shareThisMachine) {
        const model::AppSettings& settings = manager_.settings();
        // Sharing that cannot start now shows in the share tab; the team is set up all the same.
        (void)manager_.enableLocalHostSharing(settings.hostSlug, settings.hostName,
                                              settings.hostSshUser);
    }
    // Any refusal by updateP2POnlyAuth is shown as a passphrase that is too short.
    finish(showing, ok, wizardShortPassphraseError());
}

void SetupWizardState::runJoin() {
    busy_ = true;
    errorText_.clear();
    // Needed only for the custom peers; secret and URL come from the fields, which may have been
    // edited since parse(). A paste that does not parse does not stop the join.
    const auto link = QuorManager::parsePairingInput(pairingPaste_);
    const QString passphrase = teamSecret_;
    const QString url = existingURL_.trimmed();
    progressText_ = wizardJoinProgress(url);
    emit changed();
    // The peers are handed over before updateAuth, so they are in place when the join begins. The
    // public-peers setting is passed on unchanged.
    if (link && !link->customPeers.isEmpty())
        manager_.updateEasyTierPeers(link->customPeers, manager_.settings().usePublicEasyTierPeers);
    // The answer may come after this object is gone, hence the QPointer. The sync error is read
    // when the answer arrives, not when the join starts.
    manager_.updateAuth(url, passphrase, [self = QPointer(this), showing = showingCount_](bool ok) {
        if (self)
            self->finish(showing, ok, wizardJoinError(self->manager_.lastSyncErrorText()));
    });
}

void SetupWizardState::runBootstrap() {
    // Checked before busy_ is set and the token cleared, so after this error the wizard is idle
    // and the token is still in its field.
    const QByteArray script = deployment_.workerScript();
    if (script.isEmpty()) {
        errorText_ = wizardMissingWorkerError();
        emit changed();
        return;
    }
    busy_ = true;
    errorText_.clear();
    progressText_ = wizardBootstrapStartProgress();
    // Copies for the callbacks, which run after the fields may have been cleared or edited. A
    // failed deployment does not put the token back, so it has to be entered again before the
    // button is enabled.
    const QString token = cfToken_;
    const QString domain = domain_;
    const QString passphrase = teamSecret_;
    // From here the token lives only in the running deployment.
    cfToken_.clear();
    emit changed();
    const int showing = showingCount_;
    manager_.desiredProxyPort([self = QPointer(this), showing, token, domain, passphrase,
                               script](std::optional<int> proxyPort) {
        if (!self)
            return;
        const auto onProgress = [self, showing](const QString& text) {
            // Queued, so the text is written on this object's own thread, wherever the progress
            // was reported.
            QMetaObject::invokeMethod(
                self.data(),
                [self, showing, text] {
                    // Tested on delivery, not on posting: the wizard may have been reopened while
                    // the call sat in the queue.
                    if (!self || showing != self->showingCount_)
                        return;
                    self->progressText_ = text;
                    emit self->changed();
                },
                Qt::QueuedConnection);
        };
        model::CloudflareBootstrap::bootstrap(
            token, domain, passphrase, script, proxyPort, onProgress,
            [self, showing, passphrase](model::CloudflareBootstrap::BootstrapOutcome outcome) {
                if (!self)
                    return;
                if (const auto* failure = std::get_if<model::AppError>(&outcome)) {
                    self->finish(showing, false, failure->message);
                    return;
                }
                const auto& result = std::get<model::CloudflareBootstrap::BootstrapResult>(outcome);
                // Only the message depends on the showing. The manager is given the new control
                // centre even if the wizard has been reopened meanwhile.
                if (showing == self->showingCount_) {
                    self->progressText_ = wizardDeployedProgress(result.controlPlaneURL);
                    emit self->changed();
                }
                // A control centre that does not answer yet is synced again later.
                self->manager_.updateAuth(result.controlPlaneURL, passphrase,
                                          [self, showing](bool) {
                                              if (self)
                                                  self->finish(showing, true, QString());
                                          });
            },
            self->deployment_.endpoints);
    });
}

}  // namespace app
