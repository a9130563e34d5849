/*
 * Drives the set-up wizard and the login sheets of a real application window with synthesized
 * clicks and keys, then checks what ended up in the settings, the credential file and the secret
 * store. A test prepares a home first, builds SetupApp over it, and acts through helpers that look
 * items up by object name while running the main loop. Results are read twice where it matters:
 * from the view a person sees and from the manager or store behind it. Much of the work finishes
 * asynchronously, so state is polled with a time limit rather than read once. The home, stores and
 * services are declared before the application that uses them, so they are destroyed after it.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "HeldSecretStore.h"
#include "MainLoop.h"
#include "ServiceRuntime.h"
#include "app/AppDelegate.h"
#include "app/ControlCentreClient.h"
#include "app/CredentialSheetState.h"
#include "app/SetupWizardState.h"
#include "base/ChildProcess.h"
#include "model/ControlCentreService.h"
#include "platform/SecretStore.h"
#include "update/Updater.h"

namespace {

using namespace std::chrono_literals;
using appfakes::TestHome;
using controlcentretest::ApiStandIn;
using controlcentretest::ServiceRuntime;
using support::runMainQueueUntil;

// Serves as the team passphrase throughout: the join test's service is configured with it, the
// deployment test types it in, and the sheet tests put it in the home beforehand so that the main
// window opens without the wizard.
const QString kPassphrase = QStringLiteral("wizard-team-pass");
const std::string kToken = "cf-token-0123456789";

// The application over `home`, its main window shown, with a real control-centre client that
// asks no public resolver, and `secrets` for the login items when given.
class SetupApp {
public:
    // Returns once the window is exposed or 20 seconds have passed. A constructor cannot use
    // ASSERT, so a window that did not appear is recorded as a failure and the test body still
    // runs.
    explicit SetupApp(TestHome& home, model::KeychainStore* keychain = nullptr) {
        app::QuorManagerEnvironment environment = home.environment();
        // Without a keychain argument the one from the home's environment stays in place, which is
        // why some tests can check home.keychain directly. A keychain passed in is used by pointer
        // and must outlive this object.
        if (keychain)
            environment.keychain = keychain;
        environment.makeControlCentre = [](app::QuorManager& manager) {
            model::ControlCentreEndpoints endpoints;
            endpoints.dohResolvers = {};
            return std::make_unique<app::ControlCentreClient>(manager, endpoints);
        };
        delegate = std::make_unique<app::AppDelegate>(
            std::move(environment), update::makeUpdater(),
            app::AppDelegate::Options{.mainWindow = QUrl(QStringLiteral(
                                          "qrc:/qt/qml/Quorix/qml/MainWindow/MainWindow.qml"))});
        // False asks for a launch in the foreground. The main window is fetched after this call.
        delegate->applicationDidFinishLaunching(false);
        window = delegate->mainWindow();
        EXPECT_TRUE(window && runMainQueueUntil(20s, [&] { return window->isExposed(); }));
    }
    // The delegate goes first, then the loop runs for 50 ms so that deferred deletions and queued
    // events are dealt with before the home and stores of the test disappear.
    ~SetupApp() {
        delegate.reset();
        support::runMainQueueFor(50ms);
    }

    app::QuorManager& manager() { return *delegate->manager(); }
    app::SetupWizardState& wizard() { return delegate->mainState()->wizardState(); }
    app::CredentialSheetState& logins() { return delegate->mainState()->credentialSheet(); }

    // The item named `name` that shows, or the shown item of the sheet of that name.
    QQuickItem* named(const QString& name) const {
        // Depth-first search that returns the first match. A popup is not itself an item: its
        // object name sits on the QQuickPopup, while what shows is an item owned by it. The second
        // half of the condition therefore accepts an item whose parent object is a popup of that
        // name, which is how "credentialSheet" can be found as well as a plain button. It is a
        // std::function because the lambda has to call itself.
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
            if (item->isVisible() && (item->objectName() == name ||
                                      (item->parent() && item->parent()->objectName() == name &&
                                       item->parent()->inherits("QQuickPopup"))))
                return item;
            for (QQuickItem* child : item->childItems()) {
                if (QQuickItem* found = walk(child))
                    return found;
            }
            return nullptr;
        };
        // Starting one level above the content item, when there is such a level, brings items
        // placed beside the content into the search too.
        QQuickItem* root = window->contentItem();
        return walk(root->parentItem() ? root->parentItem() : root);
    }
    // Gives null after ten seconds without a match, so callers check the result before using it.
    QQuickItem* waitNamed(const QString& name) const {
        QQuickItem* found = nullptr;
        runMainQueueUntil(10s, [&] { return (found = named(name)) != nullptr; });
        return found;
    }
    // Also true at once when the item was not there to begin with. It proves that a sheet closed
    // only if the test has seen that sheet open before.
    bool gone(const QString& name) const {
        return runMainQueueUntil(10s, [&] { return named(name) == nullptr; });
    }
    // A failed ASSERT here leaves this helper but not the calling test, which goes on to its next
    // line.
    void click(const QString& name) {
        QQuickItem* item = waitNamed(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        clickItem(*item);
    }
    // Replaces the field's text by typing (ASCII), as a person does.
    void type(const QString& name, const QString& text) {
        QQuickItem* field = waitNamed(name);
        ASSERT_NE(field, nullptr) << name.toStdString();
        // A login sheet's fields take input once the stored login has been read.
        ASSERT_TRUE(runMainQueueUntil(5s, [&] { return field->isEnabled(); }))
            << name.toStdString();
        // Focus is given directly, without a click. Select-all and Delete then empty the field,
        // since otherwise "alice" typed over a prefilled "ssh-user" would be added to it.
        field->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Delete);
        for (QChar c : text)
            QTest::keyClick(window, c.toLatin1());
        // Lets bindings and enabled states follow the new text before the caller reads them.
        support::runMainQueueFor(50ms);
    }
    // The shown item named `child` inside the shown item named `parent`.
    QQuickItem* within(const QString& parent, const QString& child) const {
        // Unlike the search in named(), this one stops at a hidden item and does not look for
        // popups. It is meant for names that may occur in several rows, where a search of the
        // whole window would return the first one. If the parent is not showing, the result is
        // null.
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
            if (!item->isVisible())
                return nullptr;
            if (item->objectName() == child)
                return item;
            for (QQuickItem* under : item->childItems()) {
                if (QQuickItem* found = walk(under))
                    return found;
            }
            return nullptr;
        };
        QQuickItem* from = named(parent);
        return from ? walk(from) : nullptr;
    }
    // Sends the click to the item's centre in scene coordinates: a 100 by 40 item at (10, 20) is
    // clicked at (60, 40). The click may close the sheet and destroy the item, so look it up again
    // afterwards.
    void clickItem(QQuickItem& item) {
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint());
        support::runMainQueueFor(50ms);
    }
    // A missing item and an empty field both give an empty string, so a test that expects
    // emptiness should know by other means that the item is there.
    QString text(const QString& name) const {
        QQuickItem* item = named(name);
        return item ? item->property("text").toString() : QString();
    }
    // False for a missing item as well as for a disabled one.
    bool enabled(const QString& name) const {
        QQuickItem* item = named(name);
        return item && item->isEnabled();
    }

    std::unique_ptr<app::AppDelegate> delegate;
    // Belongs to the delegate's side and is valid only while the delegate lives.
    QQuickWindow* window = nullptr;
};

TEST(SetupWizardView, QuickStartFromAnEmptyHomeStoresTheGeneratedPassphrase) {
    TestHome home;
    SetupApp app(home);
    ASSERT_NE(app.waitNamed(QStringLiteral("primaryButton")), nullptr)
        << "the wizard did not open without a passphrase";
    // Kept to compare with the second generated passphrase below.
    const QString generated = app.text(QStringLiteral("quickSecret"));
    EXPECT_EQ(generated.size(), 18);
    EXPECT_EQ(app.named(QStringLiteral("quickSecret"))->property("echoMode").toInt(),
              2 /* TextInput.Password */);
    EXPECT_TRUE(app.enabled(QStringLiteral("primaryButton")));
    // The host would take fixed ports: this machine is not shared.
    app.click(QStringLiteral("enableHostNow"));
    EXPECT_FALSE(app.wizard().enableHostNow());
    // These five characters disable the primary button, whereas the generated 18 left it enabled.
    app.type(QStringLiteral("quickSecret"), QStringLiteral("abcde"));
    EXPECT_FALSE(app.enabled(QStringLiteral("primaryButton")));
    app.click(QStringLiteral("generateQuick"));
    // Read before the wizard closes, because the field goes away with it. It must differ from the
    // first passphrase, which shows that the button makes a new one rather than restoring the old.
    const QString chosen = app.text(QStringLiteral("quickSecret"));
    EXPECT_NE(chosen, generated);
    app.click(QStringLiteral("primaryButton"));
    EXPECT_TRUE(app.gone(QStringLiteral("setupWizard")));
    EXPECT_FALSE(app.manager().showingOnboarding());
    EXPECT_EQ(home.keychain.loadTeamSecret(), chosen);
    // The switch was turned off in the wizard, and finishing must carry that choice into the
    // settings.
    EXPECT_FALSE(app.manager().settings().hostEnabled);
}

TEST(SetupWizardView, JoinSignsInAtTheServiceAndShowsItsRefusal) {
    if (!controlcentretest::runtimeInstalled())
        GTEST_SKIP() << "the Workers runtime is not installed (scripts/install-deps)";
    support::ScratchFolder scratch;
    ApiStandIn api(scratch, kToken, "example.com");
    // Runs the same service script that the application deploys, with the passphrase and token in
    // its metadata, so the refusal below comes from the service's own check.
    ServiceRuntime service(scratch, model::controlCentreServiceScript(),
                           controlcentretest::serviceMetadata(
                               kPassphrase, QString::fromStdString(kToken), "example.com"),
                           api.base());
    ASSERT_FALSE(service.base().isEmpty());
    TestHome home;
    SetupApp app(home);
    app.click(QStringLiteral("mode-1"));
    EXPECT_EQ(app.wizard().mode(), 1);
    app.type(QStringLiteral("existingURL"), service.base());
    app.type(QStringLiteral("joinSecret"), QStringLiteral("not-the-pass"));
    EXPECT_EQ(app.wizard().primaryTitle(), "Sign In & Sync");
    app.click(QStringLiteral("primaryButton"));
    // The sign-in runs in the background, and busy() drops when it has ended either way. The error
    // line is looked for after that.
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return !app.wizard().busy(); }));
    EXPECT_NE(app.waitNamed(QStringLiteral("errorLine")), nullptr);
    EXPECT_EQ(app.text(QStringLiteral("errorLine")), app.manager().lastSyncErrorText());
    EXPECT_FALSE(app.text(QStringLiteral("errorLine")).isEmpty());
    EXPECT_NE(app.named(QStringLiteral("setupWizard")), nullptr);

    // The same wizard is used again: the mode and address are still filled in, so just the
    // passphrase is typed anew.
    app.type(QStringLiteral("joinSecret"), kPassphrase);
    app.click(QStringLiteral("primaryButton"));
    EXPECT_TRUE(app.gone(QStringLiteral("setupWizard")));
    EXPECT_TRUE(app.manager().cloudConnected());
    // The accepted passphrase is what gets stored, not the refused one from the first attempt.
    EXPECT_EQ(home.keychain.loadTeamSecret(), kPassphrase);
}

TEST(SetupWizardView, DeploysThroughTheApiAndKeepsTheTokenOutOfEveryText) {
    if (!controlcentretest::runtimeInstalled())
        GTEST_SKIP() << "the Workers runtime is not installed (scripts/install-deps)";
    support::ScratchFolder scratch;
    ApiStandIn api(scratch, kToken, "example.com");
    TestHome home;
    SetupApp app(home);
    model::CloudflareBootstrap::BootstrapEndpoints endpoints;
    endpoints.apiBase = QString::fromStdString(api.base()) + QStringLiteral("/client/v4");
    endpoints.settleWait = 0ms;
    app.wizard().setDeployment({{}, endpoints});
    QStringList shown;
    // Records the progress and error texts at each change, because a token that showed only for a
    // moment would be missed by looking at the final state.
    QObject::connect(&app.wizard(), &app::SetupWizardState::changed,
                     [&] { shown << app.wizard().progressText() << app.wizard().errorText(); });
    app.click(QStringLiteral("mode-2"));
    app.type(QStringLiteral("domain"), QStringLiteral("example.com"));
    app.type(QStringLiteral("deploySecret"), kPassphrase);
    // A wrong token first: the API refuses it, the field is empty already.
    app.type(QStringLiteral("cfToken"), QStringLiteral("wrong-token"));
    app.click(QStringLiteral("primaryButton"));
    // Checked straight after the click, before waiting for the outcome: the token leaves the field
    // when the deployment starts. That is why the next attempt has to type it again while the
    // domain and passphrase stay.
    EXPECT_TRUE(app.text(QStringLiteral("cfToken")).isEmpty());
    ASSERT_TRUE(runMainQueueUntil(20s, [&] { return !app.wizard().busy(); }));
    EXPECT_NE(app.waitNamed(QStringLiteral("errorLine")), nullptr);

    app.type(QStringLiteral("cfToken"), QString::fromStdString(kToken));
    app.click(QStringLiteral("primaryButton"));
    ASSERT_TRUE(app.gone(QStringLiteral("setupWizard")));
    // Only the zone lookup with the wrong token was refused.
    const QStringList faults = api.faults();
    ASSERT_EQ(faults.size(), 1) << faults.join("\n").toStdString();
    EXPECT_TRUE(faults[0].startsWith("GET /client/v4/zones")) << faults[0].toStdString();
    EXPECT_EQ(app.manager().settings().controlPlaneURL, "https://quorix.example.com");
    EXPECT_EQ(home.keychain.loadTeamSecret(), kPassphrase);
    EXPECT_TRUE(shown.contains("Deployed! Connecting to https://quorix.example.com..."));
    // The list covers both attempts, so it is searched for the refused token as well as the
    // accepted one.
    for (const QString& text : shown) {
        EXPECT_FALSE(text.contains(QString::fromStdString(kToken))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("wrong-token"))) << text.toStdString();
    }
    // The uploaded service carries the passphrase the wizard was given.
    QFile uploaded(QString::fromStdString(api.uploadedFolder() + "/worker.js"));
    ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
    // Compares the upload byte for byte with the script that the join test runs.
    EXPECT_EQ(uploaded.readAll(), model::controlCentreServiceScript());
}

// The login items of the screen-sharing client at server:port for `user`, as secret-tool reads
// them back.
QString screenSharingSecret(const QString& server, int port, const QString& user) {
    // Asks a separate program, so the check does not depend on the application's own reading code.
    // Attributes are matched exactly, which makes the trailing space in "vnc " part of the key. No
    // matching item gives an empty string, and so does a failed run, so an expected absence means
    // something only after an earlier lookup has succeeded.
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/secret-tool");
    request.arguments = {"lookup",   "server", server, "port", QString::number(port),
                         "protocol", "vnc ",   "user", user};
    request.timeout = 10s;
    return QString::fromUtf8(base::runProcess(request).standardOutput).trimmed();
}

// The fields lead to two keyring entries when a login is saved: studio.localhost at the port hint
// 5907, and the LAN address at 5900. The SSH user is what the sheet proposes as the user name.
model::DeviceInfo studio() {
    model::DeviceInfo device;
    device.slug = QStringLiteral("studio");
    device.name = QStringLiteral("Studio");
    device.sshUser = QStringLiteral("ssh-user");
    device.lanIp = QStringLiteral("192.168.7.40");
    device.localPortHint = 5907;
    device.isManual = true;
    return device;
}

TEST(CredentialSheetView, SavesToThePrivateFileAndClearTakesTheKeyringItemsAway) {
    if (!getenv("QUORIX_IN_PRIVATE_BUS"))
        GTEST_SKIP() << "runs under tests/fixtures/with-secret-service";
    TestHome home;
    home.setPassphrase(kPassphrase);
    home.writeDeviceCache({studio()});
    // Uses the system's secret store in place of the home's, so that secret-tool can see what the
    // sheet saves.
    model::KeychainStore keychain(home.paths(), platform::makeSystemSecretStore());
    SetupApp app(home, &keychain);
    app.click(QStringLiteral("credentialsButton"));
    ASSERT_NE(app.waitNamed(QStringLiteral("credentialSheet")), nullptr);
    EXPECT_EQ(app.text(QStringLiteral("usernameField")), "ssh-user");
    // Nothing is stored yet, so there is nothing to clear and the button does not show.
    EXPECT_EQ(app.named(QStringLiteral("clearButton")), nullptr);
    EXPECT_EQ(app.named(QStringLiteral("passwordField"))->property("echoMode").toInt(), 2);
    // Three spaces count as no user name, so Save stays disabled even with a password present.
    app.type(QStringLiteral("usernameField"), QStringLiteral("   "));
    app.type(QStringLiteral("passwordField"), QStringLiteral("pw 1"));
    EXPECT_FALSE(app.enabled(QStringLiteral("saveButton")));
    // The surrounding spaces are dropped on saving: the file and both keyring entries below hold
    // "alice".
    app.type(QStringLiteral("usernameField"), QStringLiteral(" alice "));
    app.click(QStringLiteral("saveButton"));
    ASSERT_TRUE(app.gone(QStringLiteral("credentialSheet")));

    const QString file = home.paths().credentialsFile();
    struct stat info {};
    ASSERT_EQ(stat(file.toLocal8Bit().constData(), &info), 0);
    // The mask leaves just the permission bits, which must allow reading and writing to the owner
    // and nothing to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray content = stored.readAll();
    EXPECT_TRUE(content.contains("\"alice\"")) << content.toStdString();
    EXPECT_EQ(screenSharingSecret("studio.localhost", 5907, "alice"), "pw 1");
    EXPECT_EQ(screenSharingSecret("192.168.7.40", 5900, "alice"), "pw 1");
    // The set of devices with a saved login is refreshed after the sheet closes, so it is polled
    // rather than read once.
    EXPECT_TRUE(runMainQueueUntil(
        5s, [&] { return app.manager().savedCredSlugs().contains(QStringLiteral("studio")); }));

    app.click(QStringLiteral("credentialsButton"));
    ASSERT_NE(app.waitNamed(QStringLiteral("clearButton")), nullptr);
    // The reopened sheet shows the stored password, which proves the reading path before Clear is
    // tried.
    EXPECT_EQ(app.text(QStringLiteral("passwordField")), "pw 1");
    app.click(QStringLiteral("clearButton"));
    ASSERT_TRUE(app.gone(QStringLiteral("credentialSheet")));
    EXPECT_FALSE(keychain.hasDeviceCredential(QStringLiteral("studio")));
    // Both entries must go. One left behind would let the screen-sharing client keep using a login
    // the user had removed.
    EXPECT_TRUE(screenSharingSecret("studio.localhost", 5907, "alice").isEmpty());
    EXPECT_TRUE(screenSharingSecret("192.168.7.40", 5900, "alice").isEmpty());
    EXPECT_TRUE(runMainQueueUntil(
        5s, [&] { return !app.manager().savedCredSlugs().contains(QStringLiteral("studio")); }));
}

TEST(CredentialSheetView, AFolderInPlaceOfTheFileKeepsTheSheetOpenWithAMessage) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    home.writeDeviceCache({studio()});
    SetupApp app(home);
    // A directory at the file's own path makes the write fail whatever the user's rights. It is
    // created after the application has started and before the sheet is opened.
    ASSERT_TRUE(QDir().mkpath(home.paths().credentialsFile()));
    app.click(QStringLiteral("credentialsButton"));
    ASSERT_NE(app.waitNamed(QStringLiteral("credentialSheet")), nullptr);
    // The user name is already filled in from the device, so a password is enough to enable Save.
    app.type(QStringLiteral("passwordField"), QStringLiteral("pw"));
    app.click(QStringLiteral("saveButton"));
    EXPECT_NE(app.waitNamed(QStringLiteral("credentialError")), nullptr);
    EXPECT_EQ(app.text(QStringLiteral("credentialError")), "Could not write the credential file.");
    EXPECT_NE(app.named(QStringLiteral("credentialSheet")), nullptr);
    app.click(QStringLiteral("cancelButton"));
    EXPECT_TRUE(app.gone(QStringLiteral("credentialSheet")));
    // The failed save must not leave the device marked as having a login.
    EXPECT_FALSE(app.manager().savedCredSlugs().contains(QStringLiteral("studio")));
}

// The share tab's credential row: "Set Up" opens the host sheet with the login name and an empty
// password; once saved the row reads "Edit" and the sheet opens again with what was stored.
TEST(CredentialSheetView, TheShareTabsCredentialRowOpensTheHostSheet) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    SetupApp app(home);
    app.delegate->mainState()->setSelectedTab(1);
    // Looks the button up afresh at each use instead of keeping a pointer, as the row may be
    // rebuilt when its state changes.
    const auto rowButton = [&] {
        return app.within(QStringLiteral("hostRow7"), QStringLiteral("hostRowButton"));
    };
    ASSERT_TRUE(runMainQueueUntil(10s, [&] { return rowButton() != nullptr; }));
    EXPECT_EQ(rowButton()->property("label").toString(), "Set Up");
    app.clickItem(*rowButton());
    ASSERT_NE(app.waitNamed(QStringLiteral("credentialSheet")), nullptr);
    EXPECT_FALSE(app.logins().forDevice());
    EXPECT_EQ(app.logins().title(), "iPhone Auto-Login Credentials");
    // The login name is filled in after the sheet opens, hence the wait. Reading the password
    // field straight after it then shows that no password came along.
    EXPECT_TRUE(runMainQueueUntil(
        5s, [&] { return app.text(QStringLiteral("usernameField")) == "alice"; }));
    EXPECT_EQ(app.text(QStringLiteral("passwordField")), "");
    EXPECT_EQ(app.named(QStringLiteral("clearButton")), nullptr);
    EXPECT_FALSE(app.enabled(QStringLiteral("saveButton")));
    app.type(QStringLiteral("passwordField"), QStringLiteral("host pw"));
    app.click(QStringLiteral("saveButton"));
    ASSERT_TRUE(app.gone(QStringLiteral("credentialSheet")));
    EXPECT_EQ(home.keychain.loadHostCredential(), (model::DeviceCredential{"alice", "host pw"}));
    // The null check comes first because the row may be absent for a moment while it is being
    // updated.
    EXPECT_TRUE(runMainQueueUntil(
        5s, [&] { return rowButton() && rowButton()->property("label").toString() == "Edit"; }));

    app.clickItem(*rowButton());
    ASSERT_NE(app.waitNamed(QStringLiteral("clearButton")), nullptr);
    EXPECT_EQ(app.text(QStringLiteral("passwordField")), "host pw");
    EXPECT_EQ(app.named(QStringLiteral("passwordField"))->property("echoMode").toInt(), 2);
    app.click(QStringLiteral("cancelButton"));
    EXPECT_TRUE(app.gone(QStringLiteral("credentialSheet")));
}

// While the keyring holds a save, the sheet stays open with Save disabled and says it is busy;
// the window goes on drawing.
TEST(CredentialSheetView, SaveIsDisabledWhileTheKeyringHoldsTheWrite) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    home.writeDeviceCache({studio()});
    // Wraps the home's store so that the test can block it at a chosen moment. The test and the
    // keychain share ownership, and 20 seconds is the limit on a hold.
    const auto held = std::make_shared<HeldSecretStore>(home.secrets, 20s);
    model::KeychainStore keychain(home.paths(), held);
    SetupApp app(home, &keychain);
    app.click(QStringLiteral("credentialsButton"));
    ASSERT_NE(app.waitNamed(QStringLiteral("credentialSheet")), nullptr);
    // The sheet reads the stored login first. Holding the store before that read had finished
    // would block the loading instead of the save.
    ASSERT_TRUE(runMainQueueUntil(5s, [&] { return !app.logins().loading(); }));
    app.type(QStringLiteral("passwordField"), QStringLiteral("pw"));
    ASSERT_TRUE(app.enabled(QStringLiteral("saveButton")));

    held->hold();
    app.click(QStringLiteral("saveButton"));
    // Confirms that the write has reached the store and is blocked there, so the checks that
    // follow look at the sheet in the middle of a save.
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return held->waiting(); }));
    EXPECT_NE(app.named(QStringLiteral("credentialSheet")), nullptr);
    EXPECT_FALSE(app.enabled(QStringLiteral("saveButton")));
    EXPECT_NE(app.named(QStringLiteral("credentialBusy")), nullptr);
    // Frames still come while the write waits.
    int frames = 0;
    QObject::connect(app.window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    // An unchanged scene draws nothing by itself, so a frame is requested. It can arrive only if
    // the window's loop is not stuck behind the keyring.
    app.window->update();
    EXPECT_TRUE(runMainQueueUntil(5s, [&] { return frames > 0; }));

    held->release();
    EXPECT_TRUE(app.gone(QStringLiteral("credentialSheet")));
    // Shows that the save went on because of release() and not because the 20-second limit ran
    // out, which would make the busy checks meaningless.
    EXPECT_FALSE(held->outlastedTheLimit());
    // Read after the release, since a lookup through the held store could block too. The user name
    // is the proposed one, as the test typed just the password.
    EXPECT_EQ(keychain.loadDeviceCredential(QStringLiteral("studio")),
              (model::DeviceCredential{"ssh-user", "pw"}));
}

}  // namespace
