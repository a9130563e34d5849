/*
 * Checks the rules behind the sharing, settings, update and network parts of the main window: the
 * host checklist, the share form, the result of saving and syncing, and the parsing of typed
 * addresses. They are plain functions from input to text, tint or action, so no window is needed.
 * Outcomes and their wording are separate steps: a sync is first reduced to an outcome, and
 * message and colour are then derived from it. Text follows the ChosenLanguage in force when the
 * function is called.
 */
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "QtPrinters.h"
#include "app/MainWindowTabsRules.h"

namespace {

using app::HostCheckAction;
using app::SyncOutcome;
using app::Tint;
using appfakes::ChosenLanguage;

// Rows are identified by position, so both tables must follow the order that hostCheckRows
// returns. In each row either a button title or a status text is set, and the other is empty.
TEST(HostChecklist, ButtonsFollowEachRowsState) {
    const ChosenLanguage english(false);
    const QList<app::HostCheckRow> off = app::hostCheckRows({});
    // The loop below reads indexes 0 to 7, so a shorter list has to stop the test here.
    ASSERT_EQ(off.size(), 8);
    struct Expect {
        const char* actionTitle;
        HostCheckAction action;
        const char* status;
    };
    // Row 3 is the one item without a button while off, so it shows "Off" as its status instead.
    const Expect whileOff[] = {
        {"Open Settings", HostCheckAction::openServiceSettings, ""},
        {"Open Settings", HostCheckAction::openServiceSettings, ""},
        {"Logs", HostCheckAction::showLogs, ""},
        {"", HostCheckAction::none, "Off"},
        {"Enable", HostCheckAction::enableMesh, ""},
        {"Grant", HostCheckAction::grant, ""},
        {"Grant", HostCheckAction::grant, ""},
        {"Set Up", HostCheckAction::credentials, ""},
    };
    app::HostCheckInputs all;
    all.screenSharing = all.ssh = all.hostTunnel = all.webBridge = all.mesh = true;
    all.screenCapture = all.input = all.hostCredential = true;
    const QList<app::HostCheckRow> on = app::hostCheckRows(all);
    // Granted permissions read "Running" like every row without a button; the tunnel keeps
    // its log button and the credential row turns into "Edit".
    const Expect whileOn[] = {
        {"", HostCheckAction::none, "Running"},  {"", HostCheckAction::none, "Running"},
        {"Logs", HostCheckAction::showLogs, ""}, {"", HostCheckAction::none, "Running"},
        {"", HostCheckAction::none, "Running"},  {"", HostCheckAction::none, "Running"},
        {"", HostCheckAction::none, "Running"},  {"Edit", HostCheckAction::credentials, ""},
    };
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(off[i].ok) << i;
        EXPECT_EQ(off[i].tint, Tint::orange) << i;
        EXPECT_EQ(off[i].actionTitle, QString::fromUtf8(whileOff[i].actionTitle)) << i;
        EXPECT_EQ(off[i].action, whileOff[i].action) << i;
        EXPECT_EQ(off[i].statusText, QString::fromUtf8(whileOff[i].status)) << i;
        EXPECT_TRUE(on[i].ok) << i;
        EXPECT_EQ(on[i].tint, Tint::green) << i;
        EXPECT_EQ(on[i].actionTitle, QString::fromUtf8(whileOn[i].actionTitle)) << i;
        EXPECT_EQ(on[i].action, whileOn[i].action) << i;
        EXPECT_EQ(on[i].statusText, QString::fromUtf8(whileOn[i].status)) << i;
    }
    // Only the missing extension asks to be granted.
    app::HostCheckInputs shmOnly;
    // Screen capture is granted and input is not. Row 5 therefore loses its button while row 6
    // still says "Grant", which shows that the two permissions are judged separately.
    shmOnly.screenCapture = true;
    const QList<app::HostCheckRow> rows = app::hostCheckRows(shmOnly);
    EXPECT_TRUE(rows[5].actionTitle.isEmpty());
    EXPECT_EQ(rows[6].actionTitle, QStringLiteral("Grant"));

    const ChosenLanguage chinese(true);
    const QList<app::HostCheckRow> zh = app::hostCheckRows({});
    EXPECT_EQ(zh[0].actionTitle, QStringLiteral("去系统设置打开"));
    EXPECT_EQ(zh[3].statusText, QStringLiteral("未开启"));
    EXPECT_EQ(zh[7].actionTitle, QStringLiteral("设置免密"));
    // The number selects the service: 1 is VNC on port 5900 and 2 is SSH on port 22.
    EXPECT_EQ(
        app::missingServiceMessage(1),
        QStringLiteral("127.0.0.1:5900 上没有 VNC 服务，请为当前显示启动一个（例如 x11vnc）"));
    EXPECT_EQ(app::missingServiceMessage(2), QStringLiteral("127.0.0.1:22 上没有 SSH 服务。"));
}

// Counts what a reader sees as characters, not code units, after trimming spaces and tabs. "  a\t
// " trims to "a" and fails with one, while " \tab  " trims to "ab" and passes with two. A
// registration in progress disables the form whatever the text is.
TEST(ShareForm, ReadyForTwoVisibleCharactersOnceSpacesAndTabsAreTrimmed) {
    struct Case {
        const char* slug;
        bool registering;
        bool ready;
    };
    // The last row shows that inner spaces, capitals and punctuation do not block the form;
    // readiness is about length, not about whether the text is already a valid slug.
    const Case cases[] = {
        {"", false, false},
        {"a", false, false},
        {"  a\t ", false, false},
        {"ab", false, true},
        {" \tab  ", false, true},
        {"ab", true, false},
        // A line break is not trimmed, so it counts as a character.
        {"a\n", false, true},
        // One flag (two code points) and an e with a combining accent (two code units) each
        // count once.
        {"\U0001F1E8\U0001F1F3", false, false},
        {"e\u0301", false, false},
        {"e\u0301x", false, true},
        {"My Studio!", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::shareFormReady(QString::fromUtf8(c.slug), c.registering), c.ready)
            << c.slug << c.registering;
}

// The flag given to the two button titles switches between first-time and update wording. An empty
// LAN address is replaced by a translated phrase, while a real one is shown unchanged.
TEST(ShareForm, TitlesAndMessagesInBothLanguages) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::sharingButtonTitle(true), QStringLiteral("Update Local P2P Sharing"));
    EXPECT_EQ(app::sharingButtonTitle(false), QStringLiteral("Enable P2P & LAN Sharing"));
    EXPECT_EQ(app::bindButtonTitle(true), QStringLiteral("Update Cloudflare Tunnel"));
    EXPECT_EQ(app::bindButtonTitle(false), QStringLiteral("Bind Cloudflare Tunnel"));
    EXPECT_EQ(app::sharingEnabledMessage("my-studio"),
              QStringLiteral("Sharing enabled! Other Macs with the same passphrase will "
                             "auto-discover my-studio over LAN & P2P."));
    EXPECT_EQ(app::registeredMessage("v.x", "s.x", "w.x"),
              QStringLiteral("Registered! Configured v.x, s.x, w.x and started daemon."));
    EXPECT_EQ(app::lanIpText(""), QStringLiteral("Not detected"));
    EXPECT_EQ(app::lanIpText("10.0.0.2"), QStringLiteral("10.0.0.2"));
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::sharingEnabledMessage("my-studio"),
              QStringLiteral("本机共享已开启！使用相同口令的其他 Mac 将通过局域网和 P2P "
                             "自动发现「my-studio」。"));
    EXPECT_EQ(app::registeredMessage("v.x", "s.x", "w.x"),
              QStringLiteral("注册成功！已自动配置 v.x / s.x / w.x 并启动后台守护。"));
    EXPECT_EQ(app::sharingStoppedMessage(), QStringLiteral("已停止本机被控服务"));
    EXPECT_EQ(app::lanIpText(""), QStringLiteral("未检测到"));
}

// Whether the URL is blank is decided first, then whether the save worked. Blank with success
// means P2P only, and blank with failure means an empty passphrase. A URL made of spaces and a
// line break counts as blank.
TEST(SaveAndSync, FourMessagesAndTheirColours) {
    struct Case {
        const char* url;
        bool ok;
        std::optional<QString> error;
        SyncOutcome outcome;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"https://cc.example",
         true,
         {},
         SyncOutcome::connected,
         "Connected and synced.",
         "连接成功，设备列表已同步"},
        {"https://cc.example", false, QStringLiteral("HTTP 403"), SyncOutcome::failed, "HTTP 403",
         "HTTP 403"},
        {"https://cc.example", false, {}, SyncOutcome::failed, "Connection failed", "连接失败"},
        {" \n ",
         true,
         {},
         SyncOutcome::p2pOnly,
         "Saved! Running in zero-domain P2P mode.",
         "已保存！当前以零域名 P2P 模式运行"},
        {"",
         false,
         {},
         SyncOutcome::emptyPassphrase,
         "Passphrase must not be empty.",
         "口令不能为空"},
    };
    // The outcome is computed before a language is chosen and then worded in both, so a stored
    // outcome can be shown again after a language switch. An error text such as "HTTP 403" is
    // passed through untranslated; the generic phrase appears when a failure has no error text.
    for (const Case& c : cases) {
        const SyncOutcome outcome = app::syncOutcome(QString::fromUtf8(c.url), c.ok);
        EXPECT_EQ(outcome, c.outcome) << c.url << c.ok;
        {
            const ChosenLanguage english(false);
            EXPECT_EQ(app::syncMessage(outcome, c.error), QString::fromUtf8(c.english));
        }
        const ChosenLanguage chinese(true);
        EXPECT_EQ(app::syncMessage(outcome, c.error), QString::fromUtf8(c.chinese));
    }

    struct TintCase {
        SyncOutcome outcome;
        bool cloud, plane;
        Tint tint;
    };
    // The tint depends on the current cloud and plane flags as well as on the stored outcome, so
    // it has to be worked out again when those flags change.
    const TintCase tints[] = {
        {SyncOutcome::connected, true, true, Tint::green},
        // The control centre went offline after a good sync: the same message turns orange.
        {SyncOutcome::connected, false, true, Tint::orange},
        {SyncOutcome::failed, false, true, Tint::orange},
        {SyncOutcome::p2pOnly, false, false, Tint::green},
        // Never green, even with no control centre configured.
        {SyncOutcome::emptyPassphrase, false, false, Tint::orange},
        {SyncOutcome::emptyPassphrase, true, true, Tint::orange},
    };
    for (const TintCase& t : tints)
        EXPECT_EQ(app::syncMessageTint(t.outcome, t.cloud, t.plane), t.tint)
            << int(t.outcome) << t.cloud << t.plane;
}

// Warns for plain http to a host other than this machine. Surrounding spaces and the case of the
// scheme do not matter, the whole 127 block counts as local along with localhost and the IPv6
// loopback, and text without a scheme gives no warning.
TEST(SaveAndSync, PlainHttpWarningOnlyForAHostThatIsNotThisMachine) {
    struct Case {
        const char* url;
        bool warns;
    };
    const Case cases[] = {
        {"http://cc.example.com", true},   {"  HTTP://10.0.0.5:8787/ ", true},
        {"http://127.0.0.1:8787", false},  {"http://127.8.0.1", false},
        {"http://localhost:8787", false},  {"http://[::1]:8787", false},
        {"https://cc.example.com", false}, {"", false},
        {"cc.example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::sendsPassphraseInClear(QString::fromUtf8(c.url)), c.warns) << c.url;
}

// The badge compares the label with the "none" wording of the current language. Under English
// "None" is grey and the Chinese wording is green; under Chinese it is the reverse. The label must
// therefore be produced in the same language as the tint, or an absent token would look present.
TEST(UpdatesCard, BadgeVersionAndButtons) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::tokenBadgeTint("None"), Tint::secondary);
    EXPECT_EQ(app::tokenBadgeTint("未检测到"), Tint::green);
    EXPECT_EQ(app::tokenBadgeTint("Saved Token"), Tint::green);
    EXPECT_EQ(app::versionLine("1.4.0", 12345), QStringLiteral("v1.4.0 (build 12345)"));
    // Build 0 is printed like any other number, not treated as unknown.
    EXPECT_EQ(app::versionLine("1.4.0", 0), QStringLiteral("v1.4.0 (build 0)"));
    EXPECT_EQ(app::installReleaseTitle("1.5"), QStringLiteral("Install v1.5 & Relaunch"));
    EXPECT_EQ(app::copyLinkTitle(true), QStringLiteral("Copied Invite Link!"));
    EXPECT_EQ(app::tokenSaveTitle(true), QStringLiteral("Saved"));
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::tokenBadgeTint("未检测到"), Tint::secondary);
    EXPECT_EQ(app::tokenBadgeTint("None"), Tint::green);
    EXPECT_EQ(app::installReleaseTitle("1.5"), QStringLiteral("更新到 v1.5 并重启"));
    EXPECT_EQ(app::applyTitle(true), QStringLiteral("已生效"));
}

// Splits at commas, trims each piece and drops the empty ones. The first row yields five pieces,
// of which the two addresses remain; in the third row even a line break is trimmed away, leaving
// nothing. Spaces inside an entry survive, as in "not a peer".
TEST(NetworkCard, PeerFieldKeepsTypedEntriesInOrder) {
    struct Case {
        const char* text;
        QStringList peers;
    };
    const Case cases[] = {
        {"tcp://a:11010, ,  tcp://b:11010 ,,", {"tcp://a:11010", "tcp://b:11010"}},
        {"", {}},
        {" , \n ,", {}},
        // Neither de-duplicated nor validated.
        {"x,x, not a peer", {"x", "x", "not a peer"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::parsePeerField(QString::fromUtf8(c.text)), c.peers) << c.text;
}

}  // namespace
