/*
 * Drives the state objects behind the setup wizard and the credential sheet without a window, over
 * a manager built from a test home. A test fills in fields, calls the action a button would call,
 * then looks at the state, the manager and what was stored. Storage answers and network outcomes
 * come back through the main queue, so a test must run that queue before it checks them; what it
 * checks earlier is what the call did at once. The last two tests put a keyring that can be held
 * between sheet and store, which fixes the order in which answers arrive.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "HeldSecretStore.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "app/CredentialSheetState.h"
#include "app/SetupWizardState.h"

namespace {

using namespace std::chrono_literals;
using appfakes::ChosenLanguage;
using appfakes::RecordingControlCentre;
using appfakes::TestHome;
using support::runMainQueueUntil;

// True for an empty text as well, so the caller checks the length separately.
bool onlyAlphabet(const QString& text) {
    const QString alphabet = QString::fromLatin1(app::kPassphraseAlphabet);
    return std::all_of(text.begin(), text.end(), [&](QChar c) { return alphabet.contains(c); });
}

// The wizard is built first and the manager told to show it afterwards, because the change of that
// flag is what fills the fields. Without a stored address it opens in mode 0, with one in mode 1.
TEST(SetupWizardState, OpensFromTheStoredTeamEachTimeItIsShown) {
    TestHome home;
    app::QuorManager manager(home.environmentWith(model::AppSettings()));
    app::SetupWizardState wizard(manager);
    manager.setShowingOnboarding(true);
    EXPECT_TRUE(wizard.showing());
    EXPECT_EQ(wizard.mode(), 0);
    // Nothing is stored in this home yet, so the wizard comes up with a passphrase itself: 18
    // characters, drawn from the alphabet.
    EXPECT_EQ(wizard.teamSecret().size(), 18);
    EXPECT_TRUE(onlyAlphabet(wizard.teamSecret()));
    EXPECT_FALSE(wizard.primaryDisabled());

    // What was typed is gone at the next showing.
    wizard.setMode(2);
    wizard.setDomain(QStringLiteral("example.com"));
    wizard.dismiss();
    EXPECT_FALSE(wizard.showing());
    home.setPassphrase(QStringLiteral("stored-pass"));
    model::AppSettings settings;
    settings.controlPlaneURL = QStringLiteral("https://quorix.example.com");
    app::QuorManager withCentre(home.environmentWith(settings));
    app::SetupWizardState again(withCentre);
    withCentre.setShowingOnboarding(true);
    EXPECT_EQ(again.mode(), 1);
    EXPECT_EQ(again.existingURL(), settings.controlPlaneURL);
    EXPECT_EQ(again.teamSecret(), "stored-pass");
    EXPECT_TRUE(again.domain().isEmpty());
    // Pinned before the title is compared, since that text follows the language.
    const ChosenLanguage english(false);
    EXPECT_EQ(again.primaryTitle(), "Sign In & Sync");
}

// The whole action ends within runPrimary(): the queue is never run here, yet the sheet is closed
// and the settings are changed when the call returns.
TEST(SetupWizardState, QuickStartStoresThePassphraseDropsTheAddressAndCloses) {
    const ChosenLanguage english(false);
    TestHome home;
    model::AppSettings settings;
    settings.controlPlaneURL = QStringLiteral("https://quorix.example.com");
    app::QuorManager manager(home.environmentWith(settings));
    app::SetupWizardState wizard(manager);
    manager.setShowingOnboarding(true);
    // Needed because the stored address makes the wizard open in mode 1, where the primary action
    // would sign in instead.
    wizard.setMode(0);
    wizard.setEnableHostNow(false);
    // The blanks at both ends are dropped before storing: " p2p-team " becomes "p2p-team".
    wizard.setTeamSecret(QStringLiteral(" p2p-team "));
    wizard.runPrimary();
    EXPECT_FALSE(wizard.showing());
    EXPECT_FALSE(wizard.busy());
    EXPECT_EQ(manager.teamSecret(), "p2p-team");
    EXPECT_TRUE(manager.settings().controlPlaneURL.isEmpty());
    EXPECT_FALSE(manager.settings().hostEnabled);
}

// A paste that cannot be read changes nothing but the error text; one that can be read replaces
// the secret and the address together and clears the error.
TEST(SetupWizardState, ParseFillsTheFieldsOrShowsWhyNot) {
    const ChosenLanguage english(false);
    TestHome home;
    app::QuorManager manager(home.environmentWith(model::AppSettings()));
    app::SetupWizardState wizard(manager);
    manager.setShowingOnboarding(true);
    wizard.setMode(1);
    // Address and secret get values first, so that a failed parse which cleared or replaced either
    // would be noticed.
    wizard.setExistingURL(QStringLiteral("https://old.example"));
    wizard.setTeamSecret(QStringLiteral("typed-secret"));
    wizard.setPairingPaste(QStringLiteral("hello there"));
    wizard.parse();
    EXPECT_EQ(wizard.errorText(), "Unrecognized invite link format.");
    EXPECT_EQ(wizard.teamSecret(), "typed-secret");
    EXPECT_EQ(wizard.existingURL(), "https://old.example");

    wizard.setPairingPaste(
        QStringLiteral("quorix://join?secret=from-link&peers=tcp%3A%2F%2F1.2.3.4%3A11010"));
    wizard.parse();
    EXPECT_TRUE(wizard.errorText().isEmpty());
    EXPECT_EQ(wizard.teamSecret(), "from-link");
    // The link carries peers and no address, so the old address has to go. If it stayed, the
    // primary action would still be a sign-in to it and not a join.
    EXPECT_TRUE(wizard.existingURL().isEmpty());
    EXPECT_EQ(wizard.primaryTitle(), "Join P2P Group");
}

// One wizard runs twice: first a join, which succeeds and closes the sheet, then a sign-in, which
// fails and leaves it open with an error. The join must not contact the control centre.
TEST(SetupWizardState, JoinStoresTheLinksPeersAndAFailedSyncKeepsTheSheetOpen) {
    const ChosenLanguage english(false);
    TestHome home;
    RecordingControlCentre centre;
    app::QuorManager manager(home.environmentWith(model::AppSettings(), &centre));
    app::SetupWizardState wizard(manager);
    manager.setShowingOnboarding(true);
    wizard.setMode(1);
    wizard.setPairingPaste(
        QStringLiteral("quorix://join?secret=x&peers=tcp%3A%2F%2F1.2.3.4%3A11010"));
    // Typed after the paste, and it wins: "team-pass" is stored, not the link's "x". The peers
    // still come from the pasted link although parse() is never called here.
    wizard.setTeamSecret(QStringLiteral("team-pass"));
    wizard.runPrimary();
    // Read before the queue runs, while the join is still under way; the text is gone once it has
    // ended.
    EXPECT_EQ(wizard.progressText(), "Joining P2P mesh...");
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return !wizard.showing(); }));
    EXPECT_EQ(manager.settings().customEasyTierPeers, QStringList{"tcp://1.2.3.4:11010"});
    EXPECT_EQ(manager.teamSecret(), "team-pass");

    // The recording control centre never connects: the sign-in fails.
    manager.setShowingOnboarding(true);
    wizard.setMode(1);
    // A filled address turns the same mode 1 from a join into a sign-in, as the other progress
    // text shows.
    wizard.setExistingURL(QStringLiteral(" https://quorix.example.com "));
    wizard.setTeamSecret(QStringLiteral("wrong-pass"));
    wizard.runPrimary();
    EXPECT_EQ(wizard.progressText(), "Verifying passphrase & syncing devices...");
    // Waits for busy to end and not for the sheet to close, since a failed sign-in never closes
    // it.
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return !wizard.busy(); }));
    EXPECT_TRUE(wizard.showing());
    EXPECT_TRUE(wizard.progressText().isEmpty());
    EXPECT_FALSE(wizard.errorText().isEmpty());
    // Counted over both runs: the sign-in asked for one sync and the join for none.
    EXPECT_EQ(centre.syncs.size(), 1u);
}

// Compares a refusal before any work starts, where the token stays in its field, with one that
// comes from the running deployment, where the token is already gone.
TEST(SetupWizardState, DeploymentDropsTheTokenAtOnceAndShowsItsRefusal) {
    const ChosenLanguage english(false);
    TestHome home;
    app::QuorManager manager(home.environmentWith(model::AppSettings()));
    // An empty script stands for the missing resource. It is noticed inside runPrimary(), so the
    // error is there without running the queue.
    app::SetupWizardState missing(manager, {[] { return QByteArray(); }, {}});
    manager.setShowingOnboarding(true);
    missing.setMode(2);
    missing.setDomain(QStringLiteral("example.com"));
    missing.setCfToken(QStringLiteral("tok"));
    missing.runPrimary();
    EXPECT_EQ(missing.errorText(), "Missing bundled worker.js resource.");
    EXPECT_FALSE(missing.busy());
    EXPECT_EQ(missing.cfToken(), "tok");

    // A token of blanks passes the button and is refused by the deployment, before any request
    // (the API address leads nowhere).
    model::CloudflareBootstrap::BootstrapEndpoints nowhere;
    nowhere.apiBase = QStringLiteral("http://127.0.0.1:9/client/v4");
    app::SetupWizardState wizard(manager,
                                 {[] { return QByteArray("export default {}"); }, nowhere});
    // The flag is already on when this second wizard is built, so it goes off and on again to give
    // the wizard a change to open on.
    manager.setShowingOnboarding(false);
    manager.setShowingOnboarding(true);
    wizard.setMode(2);
    wizard.setDomain(QStringLiteral("example.com"));
    wizard.setCfToken(QStringLiteral("   "));
    // Asserted, because with a disabled button the checks below would say nothing about the
    // deployment.
    ASSERT_FALSE(wizard.primaryDisabled());
    wizard.runPrimary();
    // Checked while the deployment is still busy: the token leaves the field at the start, not
    // when the answer arrives.
    EXPECT_TRUE(wizard.cfToken().isEmpty());
    EXPECT_TRUE(wizard.busy());
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return !wizard.busy(); }));
    EXPECT_TRUE(wizard.showing());
    EXPECT_FALSE(wizard.errorText().isEmpty());
    EXPECT_TRUE(wizard.progressText().isEmpty());
}

// A device whose SSH user differs from the "me" passed to the sheets, so a test can tell which
// default filled the user name.
model::DeviceInfo studio() {
    model::DeviceInfo device;
    device.slug = QStringLiteral("studio");
    device.name = QStringLiteral("Studio");
    device.sshUser = QStringLiteral("ssh-user");
    device.lanIp = QStringLiteral("192.168.1.20");
    device.localPortHint = 5905;
    return device;
}

// The store's answers come back through the main queue.
bool answered(const app::CredentialSheetState& sheet) {
    // False if the store has not answered within five seconds. With nothing pending it is true at
    // once, so it must come after the call it waits for.
    return runMainQueueUntil(5s, [&] { return !sheet.loading() && !sheet.writing(); });
}

TEST(CredentialSheetState, SaveStoresTheTrimmedUserAndClearTakesTheScreenSharingLoginsAway) {
    TestHome home;
    home.writeDeviceCache({studio()});
    app::QuorManager manager(home.environmentWith(model::AppSettings()));
    app::CredentialSheetState sheet(manager, QStringLiteral("me"));
    sheet.openDevice(QStringLiteral("studio"));
    ASSERT_TRUE(sheet.showing());
    ASSERT_TRUE(answered(sheet));
    EXPECT_EQ(sheet.username(), "ssh-user");
    EXPECT_FALSE(sheet.hasStored());
    // The user name loses its blanks and tab and is stored as "alice"; the password of two blanks
    // is kept as typed, since blanks may belong to it.
    sheet.setUsername(QStringLiteral(" \talice "));
    sheet.setPassword(QStringLiteral("  "));
    sheet.save();
    ASSERT_TRUE(answered(sheet));
    EXPECT_FALSE(sheet.showing());
    EXPECT_EQ(home.keychain.loadDeviceCredential(QStringLiteral("studio")),
              (model::DeviceCredential{"alice", "  "}));
    const auto items = home.secrets->internetPasswords();
    // One saved device credential makes two internet passwords. Asserted, as the next line indexes
    // into the list.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].account, "alice");

    sheet.openDevice(QStringLiteral("studio"));
    ASSERT_TRUE(answered(sheet));
    EXPECT_TRUE(sheet.hasStored());
    EXPECT_EQ(sheet.password(), "  ");
    sheet.clear();
    ASSERT_TRUE(answered(sheet));
    EXPECT_FALSE(sheet.showing());
    EXPECT_FALSE(home.keychain.hasDeviceCredential(QStringLiteral("studio")));
    EXPECT_TRUE(home.secrets->internetPasswords().empty());
    // With the credential gone the sheet falls back to the device's SSH user, not to the "alice"
    // typed earlier.
    sheet.openDevice(QStringLiteral("studio"));
    ASSERT_TRUE(answered(sheet));
    EXPECT_EQ(sheet.username(), "ssh-user");
    EXPECT_FALSE(sheet.hasStored());
}

TEST(CredentialSheetState, AFileThatCannotBeWrittenKeepsTheSheetOpen) {
    const ChosenLanguage english(false);
    TestHome home;
    app::QuorManager manager(home.environmentWith(model::AppSettings()));
    // A folder in the place of the credential file makes the write fail.
    ASSERT_TRUE(QDir().mkpath(home.paths().credentialsFile()));
    app::CredentialSheetState sheet(manager, QStringLiteral("me"));
    appfakes::SignalCount flags(manager, &app::QuorManager::savedCredentialsChanged);
    sheet.openHost();
    ASSERT_TRUE(answered(sheet));
    EXPECT_EQ(sheet.username(), "me");
    sheet.setPassword(QStringLiteral("pw"));
    sheet.save();
    ASSERT_TRUE(answered(sheet));
    EXPECT_TRUE(sheet.showing());
    EXPECT_EQ(sheet.errorText(), "Could not write the credential file.");
    // Cancel leaves without writing.
    sheet.cancel();
    EXPECT_FALSE(sheet.showing());
    EXPECT_FALSE(home.keychain.hasHostCredential());
    // The flags are not asked again: no answer arrives.
    runMainQueueUntil(300ms, [] { return false; });
    EXPECT_EQ(flags.count, 0);
}

// The keyring of the device's sheet waits, as it does for an unlock prompt.
struct HeldKeyring {
    explicit HeldKeyring(TestHome& home)
        : held(std::make_shared<HeldSecretStore>(home.secrets)), keychain(home.paths(), held) {}
    app::QuorManagerEnvironment environment(TestHome& home) {
        app::QuorManagerEnvironment made = home.environmentWith(model::AppSettings());
        // The manager gets a plain pointer, so this object has to outlive it; the tests declare it
        // before the manager for that reason.
        made.keychain = &keychain;
        return made;
    }
    // Must stay above keychain, whose initialiser uses it: members are built in the order of
    // declaration.
    std::shared_ptr<HeldSecretStore> held;
    model::KeychainStore keychain;
};

TEST(CredentialSheetState, AWriteTheKeyringHoldsLeavesTheMainThreadFreeAndSaveDisabled) {
    TestHome home;
    home.writeDeviceCache({studio()});
    HeldKeyring keyring(home);
    app::QuorManager manager(keyring.environment(home));
    app::CredentialSheetState sheet(manager, QStringLiteral("me"));
    sheet.openDevice(QStringLiteral("studio"));
    ASSERT_TRUE(answered(sheet));
    sheet.setPassword(QStringLiteral("pw"));

    // Held only after the opening read was answered; otherwise that read would wait too and the
    // sheet would never finish loading.
    keyring.held->hold();
    sheet.save();
    // save() came back while the keyring still waits.
    EXPECT_FALSE(keyring.held->outlastedTheLimit()) << "the sheet waited for the keyring";
    EXPECT_TRUE(sheet.showing());
    EXPECT_TRUE(sheet.writing());
    EXPECT_FALSE(sheet.canSave());
    // A second press starts no second write.
    sheet.save();
    sheet.clear();
    keyring.held->release();
    ASSERT_TRUE(answered(sheet));
    EXPECT_FALSE(keyring.held->outlastedTheLimit()) << "the sheet waited for the keyring";
    EXPECT_FALSE(sheet.showing());
    // The pair is still stored, so the clear() pressed during the write did nothing. The user name
    // was never typed and is the device's default.
    EXPECT_EQ(keyring.keychain.loadDeviceCredential(QStringLiteral("studio")),
              (model::DeviceCredential{"ssh-user", "pw"}));
    EXPECT_TRUE(runMainQueueUntil(
        5s, [&] { return manager.savedCredSlugs().contains(QStringLiteral("studio")); }));
}

// Two late answers are tried against a host sheet opened in the meantime: a write that fails, then
// a read that finds a credential. Neither may show up in it.
TEST(CredentialSheetState, AnAnswerAfterTheSheetClosedChangesNothing) {
    const ChosenLanguage english(false);
    TestHome home;
    home.writeDeviceCache({studio()});
    HeldKeyring keyring(home);
    app::QuorManager manager(keyring.environment(home));
    // The device's save fails once it answers: its file is a folder.
    ASSERT_TRUE(QDir().mkpath(home.paths().credentialsFile()));
    app::CredentialSheetState sheet(manager, QStringLiteral("me"));
    sheet.openDevice(QStringLiteral("studio"));
    ASSERT_TRUE(answered(sheet));
    sheet.setPassword(QStringLiteral("pw"));
    keyring.held->hold();
    sheet.save();
    // Closing does not wait for the held write: the sheet stops counting as writing at once,
    // though the write is still to fail.
    sheet.cancel();
    EXPECT_FALSE(sheet.showing());
    EXPECT_FALSE(sheet.writing());

    // The host's sheet opens meanwhile; its read waits behind the device's write.
    sheet.openHost();
    EXPECT_TRUE(sheet.loading());
    EXPECT_EQ(sheet.username(), "me");
    keyring.held->release();
    ASSERT_TRUE(answered(sheet));
    EXPECT_TRUE(sheet.showing());
    EXPECT_FALSE(sheet.forDevice());
    EXPECT_TRUE(sheet.errorText().isEmpty()) << sheet.errorText().toStdString();
    EXPECT_EQ(sheet.username(), "me");

    // Nor does the read of a sheet closed before it answered fill the next one.
    sheet.cancel();
    ASSERT_TRUE(QDir().rmdir(home.paths().credentialsFile()));
    // Stored before the keyring is held again. "bob" appears nowhere else, so it would give away a
    // device answer landing in the host's sheet.
    ASSERT_TRUE(keyring.keychain.saveDeviceCredential({"bob", "bob pw"}, studio()));
    keyring.held->hold();
    sheet.openDevice(QStringLiteral("studio"));
    sheet.cancel();
    sheet.openHost();
    keyring.held->release();
    ASSERT_TRUE(answered(sheet));
    EXPECT_FALSE(sheet.forDevice());
    EXPECT_EQ(sheet.username(), "me");
    EXPECT_EQ(sheet.password(), "");
    EXPECT_FALSE(sheet.hasStored());
}

}  // namespace
