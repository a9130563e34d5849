/*
 * Pins down the pure functions that turn device records, port hints, reachability flags and typed
 * text into what the main window shows. Most tests hold a table of inputs with expected results
 * and loop over it, streaming the row's input into the failure message so a broken row can be
 * found. Wording depends on a language chosen for the whole process, so a test creates a
 * ChosenLanguage before it compares text, and a second one later in the same scope governs the
 * checks after it. Small builders supply devices, cards and form fields with just the values a row
 * cares about.
 */
#include <climits>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "AppFakes.h"
#include "QtPrinters.h"
#include "app/MainWindowRules.h"

namespace {

using appfakes::ChosenLanguage;
using model::DeviceInfo;
using model::StreamTransportMode;
using model::TunnelStatus;

// Sets just the two fields that the port functions are tested on. The slug tells devices apart, so
// devices in one list need different slugs even when their hints are equal.
DeviceInfo withHint(const char* slug, int hint) {
    DeviceInfo device;
    device.slug = QString::fromUtf8(slug);
    device.localPortHint = hint;
    return device;
}

// The conditions form a ladder: an empty passphrase beats all three flags, then cloud, then plane,
// then mesh, and LAN is what remains. Reordering the ladder changes the result for rows where
// several flags are true.
TEST(HeaderStatusLine, TheFirstConditionThatHoldsPicksDotAndText) {
    const ChosenLanguage english(false);
    struct Case {
        const char* secret;
        bool cloud, plane, mesh;
        app::Tint dot;
        const char* text;
    };
    // Each row after the first two switches off one more flag from the left. With "s",
    // true/true/true stops at cloud, false/true/true at plane and false/false/true at mesh, so
    // each row proves that the next condition is reached only when the earlier ones fail.
    const Case cases[] = {
        {"", true, true, true, app::Tint::orange, "Setup required"},
        // The passphrase is not trimmed: blanks are a passphrase.
        {" ", false, false, false, app::Tint::green, "LAN / Direct mode"},
        {"s", true, true, true, app::Tint::green, "Cloud + P2P synced"},
        {"s", false, true, true, app::Tint::orange, "P2P active (cloud offline)"},
        {"s", false, false, true, app::Tint::cyan, "P2P mesh ready"},
        {"s", false, false, false, app::Tint::green, "LAN / Direct mode"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::headerStatusLine(QString::fromUtf8(c.secret), c.cloud, c.plane, c.mesh),
                  (app::StatusLine{c.dot, QString::fromUtf8(c.text)}))
            << c.secret << c.cloud << c.plane << c.mesh;
    }
    const ChosenLanguage chinese(true);
    // The mesh flag is false here, so plane alone is enough for the "cloud offline" text.
    EXPECT_EQ(app::headerStatusLine("s", false, true, false).text,
              QStringLiteral("P2P 可用（云端离线）"));
    EXPECT_EQ(app::headerStatusLine("", false, false, false).text, QStringLiteral("等待初始化"));
}

// The first argument says whether a proxy may be used at all, and the second is the detected port,
// if one was found. With false and 7890 the port is ignored, and the text says "Forced direct"
// rather than "Direct (no Clash)", so a user can tell a choice from a failed detection.
TEST(FooterProxyLabel, ForcedDirectWinsOverADetectedPort) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::proxyLabel(false, 7890),
              (app::ProxyLabel{"bolt.horizontal", app::Tint::secondary, "Forced direct"}));
    EXPECT_EQ(app::proxyLabel(true, std::nullopt),
              (app::ProxyLabel{"bolt.horizontal", app::Tint::secondary, "Direct (no Clash)"}));
    // The detected port goes into the text unchanged: 10809 here and 7897 below, so the label is
    // not tied to one default port.
    EXPECT_EQ(app::proxyLabel(true, 10809),
              (app::ProxyLabel{"network.badge.shield.half.filled", app::Tint::green,
                               "Auto proxy 127.0.0.1:10809"}));
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::proxyLabel(true, 7897).text, QStringLiteral("自动代理 127.0.0.1:7897"));
    // The mesh indicator carries two tints, for the symbol and for the text. While the mesh is
    // starting they differ (orange and secondary); once it is up both are cyan.
    EXPECT_EQ(app::meshIndicator(false),
              (app::MeshIndicator{app::Tint::orange, "EasyTier 启动中...", app::Tint::secondary}));
    EXPECT_EQ(app::meshIndicator(true),
              (app::MeshIndicator{app::Tint::cyan, "EasyTier P2P", app::Tint::cyan}));
}

// The portal opens when three things hold together: a passphrase, the plane flag, and a URL that
// parses strictly, has an http or https scheme in any letter case, and names a host. If one fails,
// the action falls back to the setup sheet.
TEST(FooterAction, ThePortalOnlyForAStrictHttpUrlWithAHost) {
    const ChosenLanguage english(false);
    using Kind = app::FooterAction::Kind;
    struct Case {
        const char* secret;
        bool plane;
        const char* url;
        Kind kind;
        const char* text;
    };
    // The first row has a good URL but no passphrase, so it gives "Quick Setup"; once a passphrase
    // exists, the same fallback reads "Add Cloud (Optional)". The rejected URLs each break one
    // condition: no scheme, a wrong scheme, no host, a space inside the host, or a leading space,
    // which shows that the text is not trimmed before parsing.
    const Case cases[] = {
        {"", true, "https://quorix.example.com", Kind::openSetup, "Quick Setup"},
        {"s", true, "https://quorix.example.com", Kind::openPortal, "Web Portal (iPhone)"},
        {"s", true, "HTTP://10.0.0.2:8787/x", Kind::openPortal, "Web Portal (iPhone)"},
        {"s", false, "https://quorix.example.com", Kind::openSetup, "Add Cloud (Optional)"},
        // Set but not a web address: the header counts it, the footer does not open it.
        {"s", true, "quorix.example.com", Kind::openSetup, "Add Cloud (Optional)"},
        {"s", true, "file:///etc/passwd", Kind::openSetup, "Add Cloud (Optional)"},
        {"s", true, "javascript:alert(1)", Kind::openSetup, "Add Cloud (Optional)"},
        {"s", true, "https://", Kind::openSetup, "Add Cloud (Optional)"},
        {"s", true, "https://exa mple.com", Kind::openSetup, "Add Cloud (Optional)"},
        {"s", true, " https://quorix.example.com", Kind::openSetup, "Add Cloud (Optional)"},
    };
    for (const Case& c : cases) {
        const app::FooterAction action =
            app::footerAction(QString::fromUtf8(c.secret), c.plane, QString::fromUtf8(c.url));
        EXPECT_EQ(action.kind, c.kind) << c.url;
        EXPECT_EQ(action.text, QString::fromUtf8(c.text)) << c.url;
    }
    // The action carries the parsed URL itself, with its trailing slash kept, so the caller can
    // open it without reading the setting again.
    EXPECT_EQ(app::footerAction("s", true, "https://quorix.example.com/").url,
              QUrl("https://quorix.example.com/"));
}

// The result is the largest hint plus one, with 5901 for an empty list. Hints are not limited to a
// port range here: a lone -7 gives -6, and 0 with 12 gives 13.
TEST(NextLocalPort, OneAboveTheLargestHintAndNeverPastTheLargestInt) {
    struct Case {
        QList<DeviceInfo> devices;
        int next;
    };
    // The last two rows guard the upper end. INT_MAX - 1 may still grow by one, but adding one to
    // INT_MAX would be signed overflow, which is undefined behaviour, so the result stays at
    // INT_MAX.
    const Case cases[] = {
        {{}, 5901},
        {{withHint("a", 5901), withHint("b", 5950)}, 5951},
        {{withHint("a", -7)}, -6},
        {{withHint("a", 0), withHint("b", 12)}, 13},
        {{withHint("a", INT_MAX - 1)}, INT_MAX},
        {{withHint("a", INT_MAX), withHint("b", 5901)}, INT_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::nextLocalPort(c.devices), c.next) << c.devices.size();
}

// Ports are handed out in list order. A device keeps its hint if that lies in 5901 to 5999 and no
// earlier device holds it; otherwise it takes the lowest port still free. The order of the list
// therefore matters: moving a device can change its own port and those of the devices after it.
TEST(EffectiveLocalPort, EachListedDeviceGetsADistinctPortInTheTunnelRange) {
    const QList<DeviceInfo> devices{withHint("a", 5905), withHint("b", 5905), withHint("c", 0),
                                    withHint("d", 70000), withHint("e", 5901)};
    struct Case {
        DeviceInfo device;
        int port;
    };
    // Traced through the list: a keeps 5905; b wants the same and gets 5901; c has 0 and gets
    // 5902; d has 70000, outside the range, and gets 5903; e wants 5901, now held by b, and gets
    // 5904. A device that is not in the list gets its own hint back unchecked, even 123456, so a
    // result may still fail isUsablePort.
    const Case cases[] = {
        {devices[0], 5905},
        {devices[1], 5901},  // taken by a: the lowest free one
        {devices[2], 5902},
        {devices[3], 5903},
        {devices[4], 5904},  // its hint went to b
        {withHint("stranger", 123456), 123456},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::effectiveLocalPort(devices, c.device), c.port) << qPrintable(c.device.slug);

    // Fills the range with 99 devices, one per port, using the port number as the slug to keep
    // slugs unique.
    QList<DeviceInfo> full;
    for (int port = 5901; port <= 5999; ++port)
        full.append(withHint(qPrintable(QString::number(port)), port));
    // The hundredth device finds 5950 taken and nothing free, so it ends on 5999, the last port of
    // the range, which another device already holds. Ports are distinct only as long as the range
    // has room.
    full.append(withHint("late", 5950));
    EXPECT_EQ(app::effectiveLocalPort(full, full.back()), 5999);

    // The usable range is 1 to 65535 with both ends included. It is wider than the 5901 to 5999
    // range used for handing out ports, since a port may also come from outside that scheme.
    for (int port : {0, -1, 65536, INT_MAX})
        EXPECT_FALSE(app::isUsablePort(port)) << port;
    for (int port : {1, 5901, 65535})
        EXPECT_TRUE(app::isUsablePort(port)) << port;
}

// An empty host name is not replaced by a placeholder, so the shared text contains "()". When
// sharing is off, the name is passed but the English text begins without it.
TEST(EmptyDevicesHint, NamesThisHostOnlyWhileItIsShared) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::emptyDevicesHint(true, ""),
              "This Mac () is shared and automatically hidden here. Open Quorix on another Mac "
              "with the same passphrase → Share This Mac → Enable Sharing, and it will appear "
              "automatically.");
    EXPECT_TRUE(app::emptyDevicesHint(false, "Studio").startsWith("Open Quorix on any Mac"));
    const ChosenLanguage chinese(true);
    EXPECT_TRUE(app::emptyDevicesHint(true, "Studio").startsWith("本机（Studio）已开启共享"));
}

// The expected pair is LAN first, then P2P. Switching the preference off clears the LAN half
// alone: b goes from {true, true} to {false, true}. P2P holds if the slug is in the built-in set,
// as b is, or is a key of the mesh map, as c is.
TEST(DirectRoutes, LanOnlyWhilePreferredAndP2PByEitherMesh) {
    const QSet<QString> lan{"a", "b"};
    const QSet<QString> builtIn{"b"};
    const QMap<QString, QString> mesh{{"c", "100.64.0.3"}};
    struct Case {
        const char* slug;
        bool prefer;
        app::DirectRoutes routes;
    };
    const Case cases[] = {
        {"a", true, {true, false}},  {"a", false, {false, false}}, {"b", true, {true, true}},
        {"b", false, {false, true}}, {"c", true, {false, true}},   {"d", true, {false, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::directRoutes(c.slug, c.prefer, lan, builtIn, mesh), c.routes)
            << c.slug << c.prefer;
}

// A card's inputs with every flag off and a device with nothing but a name and a slug.
app::CardInputs plainCard() {
    app::CardInputs in;
    in.device.slug = QStringLiteral("desk");
    in.device.name = QStringLiteral("Desk");
    // This port shows up in the address of cards without a direct LAN route, as in
    // "desk.localhost:5903".
    in.localPort = 5903;
    return in;
}

// A direct LAN route wins over P2P, and P2P wins over the tunnel's state. The "both direct" row
// has all three available and still shows "LAN Direct"; the "p2p" row shows its badge even with
// the tunnel stopped.
TEST(DeviceCardFace, DotBadgeAndAddressFollowReachabilityThenTheTunnel) {
    const ChosenLanguage english(false);
    struct Case {
        const char* name;
        bool lan, p2p;
        std::optional<bool> online;
        TunnelStatus status;
        app::Tint dot;
        const char* badge;
        app::Tint badgeTint;
        const char* address;
    };
    // Without a direct route the dot and the badge can disagree. A ready tunnel gives a teal dot
    // even though online is false, while a stopped tunnel on an online device gives a green dot
    // beside a grey "Standby". An unset online value, as in the "starting" and "error" rows, gives
    // grey.
    const Case cases[] = {
        {"both direct", true, true, std::nullopt, TunnelStatus::ready(), app::Tint::green,
         "LAN Direct", app::Tint::green, "192.168.7.30:5900"},
        {"p2p", false, true, std::nullopt, TunnelStatus::stopped(), app::Tint::green, "P2P Direct",
         app::Tint::cyan, "desk.localhost:5903"},
        {"tunnel ready", false, false, false, TunnelStatus::ready(), app::Tint::teal,
         "Tunnel Ready", app::Tint::green, "desk.localhost:5903"},
        {"starting", false, false, std::nullopt, TunnelStatus::starting(), app::Tint::grey,
         "Connecting...", app::Tint::orange, "desk.localhost:5903"},
        {"online stopped", false, false, true, TunnelStatus::stopped(), app::Tint::green, "Standby",
         app::Tint::grey, "desk.localhost:5903"},
        {"error", false, false, std::nullopt, TunnelStatus::error("Missing cloudflared"),
         app::Tint::grey, "Error: Missing cloudflared", app::Tint::red, "desk.localhost:5903"},
    };
    for (const Case& c : cases) {
        app::CardInputs in = plainCard();
        // The LAN address is set for all rows, so the address text is seen to depend on the
        // isLanDirect flag and not on whether an address is known.
        in.device.lanIp = QStringLiteral("192.168.7.30");
        in.device.online = c.online;
        in.isLanDirect = c.lan;
        in.isP2PDirect = c.p2p;
        in.tunnelStatus = c.status;
        const app::CardFace face = app::cardFace(in);
        EXPECT_EQ(face.dot, c.dot) << c.name;
        EXPECT_EQ(face.badgeText, QString::fromUtf8(c.badge)) << c.name;
        EXPECT_EQ(face.badgeTint, c.badgeTint) << c.name;
        EXPECT_EQ(face.address, QString::fromUtf8(c.address)) << c.name;
        EXPECT_EQ(face.showsHighPerf, c.lan) << c.name;
        // Disconnect is offered for any kind but stopped, including error and starting, so a
        // failed or hanging tunnel can still be shut down. A direct route does not hide it.
        EXPECT_EQ(face.showsDisconnect, c.status.kind() != TunnelStatus::Kind::stopped) << c.name;
    }
}

// Compares whole lists, so the order of the routes and menu entries counts as well as their
// content. The menu begins with Auto and then the built-in mesh, whatever the record holds.
TEST(DeviceCardFace, RoutesRowAndRouteMenuFollowTheRecord) {
    const ChosenLanguage english(false);
    using ST = app::SymbolText;
    using E = app::RouteMenuEntry;
    const E autoEntry{"sparkles", "Auto (LAN → EasyTier → CF)", StreamTransportMode::auto_};
    const E builtIn{"bolt.horizontal.circle", "EasyTier P2P (Built-in)",
                    StreamTransportMode::easyTier};

    // With no hosts recorded, the routes row falls back to one P2P item built from the slug, and
    // the menu has no Cloudflare or LAN entry.
    app::CardInputs bare = plainCard();
    bare.device.meshIp = QString();  // present but empty: no second item
    EXPECT_EQ(app::cardFace(bare).routes, (QList<ST>{{"bolt.horizontal.circle", "P2P · desk"}}));
    EXPECT_EQ(app::cardFace(bare).routeMenu, (QList<E>{autoEntry, builtIn}));
    EXPECT_FALSE(app::cardFace(bare).showsRestartTunnel);

    // Fills in all the addresses and turns both direct flags on. The routes row then lists VNC
    // host, SSH host and LAN address, while the mesh address and the web VNC host get no item
    // there.
    app::CardInputs full = plainCard();
    full.device.vncHost = QStringLiteral("vnc.example.com");
    full.device.sshHost = QStringLiteral("ssh.example.com");
    full.device.meshIp = QStringLiteral("100.64.0.2");
    full.device.lanIp = QStringLiteral("192.168.7.30");
    full.device.webVncHost = QStringLiteral("stream.example.com");
    full.isLanDirect = true;
    full.isP2PDirect = true;
    // An empty user still gives "@host".
    EXPECT_EQ(app::cardFace(full).routes, (QList<ST>{{"cloud", "vnc.example.com"},
                                                     {"terminal", "@ssh.example.com"},
                                                     {"wifi", "192.168.7.30"}}));
    // The flags change the wording of entries: P2P reads "(Ready)" instead of "(Built-in)", and
    // the LAN entry gains its address in brackets. The Cloudflare entry and the restart button
    // appear here but not on the bare card.
    EXPECT_EQ(
        app::cardFace(full).routeMenu,
        (QList<E>{autoEntry,
                  {"bolt.horizontal.circle", "EasyTier P2P (Ready)", StreamTransportMode::easyTier},
                  {"cloud", "Cloudflare 443 Tunnel", StreamTransportMode::cloudflare},
                  {"wifi", "LAN Direct (192.168.7.30)", StreamTransportMode::lan}}));
    EXPECT_TRUE(app::cardFace(full).showsRestartTunnel);

    // Here the mesh and LAN addresses are known but neither direct flag is set. The mesh address
    // becomes the second route, and the LAN entry is still offered, without its address.
    app::CardInputs mesh = plainCard();
    mesh.device.meshIp = QStringLiteral("100.64.0.2");
    mesh.device.lanIp = QStringLiteral("192.168.7.30");
    // value(1) returns a default item if the list is too short, so a lost entry fails the
    // comparison instead of reading past the end.
    EXPECT_EQ(app::cardFace(mesh).routes.value(1), (ST{"network", "100.64.0.2"}));
    EXPECT_EQ(app::cardFace(mesh).routeMenu.back(),
              (E{"wifi", "LAN Direct", StreamTransportMode::lan}));

    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::cardFace(full).routeMenu.value(1).text,
              QStringLiteral("EasyTier P2P 直连（已连通）"));
}

// Checks the same card twice, first with its flags off and then with them on. Help and hint texts
// are filled in even while the controls they belong to are hidden.
TEST(DeviceCardFace, ControlsTipsAndDropFollowTheFlags) {
    const ChosenLanguage english(false);
    app::CardInputs in = plainCard();
    in.defaultTransport = StreamTransportMode::lan;
    app::CardFace face = app::cardFace(in);
    EXPECT_FALSE(face.showsStreamControls);
    EXPECT_FALSE(face.acceptsDrop);
    EXPECT_FALSE(face.showsSSH);
    EXPECT_FALSE(face.showsAutoLoginBadge);
    EXPECT_EQ(face.credentialsButton, (app::SymbolText{"key", "Auto-Login"}));
    // The text in brackets names the default transport, set to LAN above; with auto_ and Chinese
    // it becomes 自动 below.
    EXPECT_EQ(face.streamHelp,
              "Connect with default mode (LAN). Use the Route menu next to it to pick EasyTier "
              "P2P / Cloudflare / LAN.");
    EXPECT_EQ(face.filesHelp, "Send or download files with Desk (or drop files onto this card)");
    EXPECT_EQ(face.dropHint, "Drop to send to Desk");

    // The three flags flip together, so the checks that follow show their joint effect. The
    // credentials button changes both symbol and text, from "key" with "Auto-Login" to "key.fill"
    // with "Credentials".
    in.canStream = in.canSSH = in.hasSavedCred = true;
    face = app::cardFace(in);
    EXPECT_TRUE(face.showsStreamControls);
    EXPECT_TRUE(face.acceptsDrop);
    EXPECT_TRUE(face.showsSSH);
    EXPECT_TRUE(face.showsAutoLoginBadge);
    EXPECT_EQ(face.credentialsButton, (app::SymbolText{"key.fill", "Credentials"}));

    const ChosenLanguage chinese(true);
    in.defaultTransport = StreamTransportMode::auto_;
    // The face holds finished text, so it must be built again after a change of language or input;
    // the earlier copy would keep the English words.
    face = app::cardFace(in);
    EXPECT_EQ(
        face.streamHelp,
        "使用默认方式（自动）连接；点右侧「通道」可指定 EasyTier P2P / Cloudflare / 局域网。");
    EXPECT_EQ(face.credentialsButton.text, QStringLiteral("改密码"));
    EXPECT_EQ(face.dropHint, QStringLiteral("松手发送到 Desk"));
}

// Web addresses and paths that do not exist are dropped, while folders count as files. Of the four
// URLs, b and a survive in the order they were dropped, not sorted by name.
TEST(DroppedFileURLs, KeepsOnlyExistingLocalFilesInOrder) {
    QTemporaryDir dir;
    const QString a = dir.filePath("a.txt");
    const QString b = dir.filePath("b folder");
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement. The existence check needs a real file on disk.
    QFile(a).open(QIODevice::WriteOnly);
    QDir().mkdir(b);
    const QList<QUrl> dropped{QUrl::fromLocalFile(b), QUrl("https://example.com/a.txt"),
                              QUrl::fromLocalFile(dir.filePath("missing")), QUrl::fromLocalFile(a)};
    EXPECT_EQ(app::droppedFileURLs(dropped),
              (QList<QUrl>{QUrl::fromLocalFile(b), QUrl::fromLocalFile(a)}));
    EXPECT_TRUE(app::droppedFileURLs({QUrl("text:hello")}).isEmpty());
}

// The sheet's fields with the named ones typed in.
app::ManualDeviceFields typed(std::initializer_list<std::pair<const char*, const char*>> values) {
    app::ManualDeviceFields fields;
    // Maps the names used in the tables to the members of the local fields object. The pointers
    // are used only before the function returns, so they do not outlive it.
    const std::map<std::string, QString*> byName{{"slug", &fields.slug},
                                                 {"name", &fields.name},
                                                 {"lanIp", &fields.lanIp},
                                                 {"meshIp", &fields.meshIp},
                                                 {"vncHost", &fields.vncHost},
                                                 {"sshHost", &fields.sshHost},
                                                 {"webVncHost", &fields.webVncHost},
                                                 {"sshUser", &fields.sshUser},
                                                 {"localPort", &fields.localPort}};
    // at() throws on an unknown name, so a misspelt field in a table stops the test rather than
    // leaving a field silently empty.
    for (const auto& [name, value] : values)
        *byName.at(name) = QString::fromUtf8(value);
    return fields;
}

// One of slug, LAN address, mesh address, VNC host or web VNC host is enough. A name, a user, a
// port or an SSH host alone is not. On top of that, a control character in any of the tested
// fields, even an optional one, blocks the button.
TEST(ManualDeviceSheet, AddNeedsOneWayToReachTheMachineAndNoControlCharacter) {
    using F = app::ManualDeviceFields;
    struct Case {
        const char* name;
        F fields;
        bool enabled;
    };
    // Spaces and tabs around a value are trimmed before the check, but a line break is not, so a
    // trailing "\n" is rejected. U+2028 is refused as well, though it is a separator and not a
    // control code. The name with \x1b is split into two literals because a hex escape swallows
    // the hex digits after it, and the f of "fice" is one.
    const Case cases[] = {
        {"nothing", F{}, false},
        {"only a name", typed({{"name", "Office"}}), false},
        {"only a user", typed({{"sshUser", "alice"}}), false},
        {"only an ssh host", typed({{"sshHost", "ssh.example.com"}}), false},
        {"only a port", typed({{"localPort", "5999"}}), false},
        {"blanks and tabs", typed({{"slug", " \t "}, {"lanIp", "\t"}}), false},
        {"a slug", typed({{"slug", "studio"}}), true},
        {"a lan address", typed({{"lanIp", " 192.168.1.50 "}}), true},
        {"a mesh address", typed({{"meshIp", "100.64.0.2"}}), true},
        {"only a stream host", typed({{"webVncHost", "stream.example.com"}}), true},
        {"only a vnc host", typed({{"vncHost", "vnc.example.com"}}), true},
        {"a line break", typed({{"lanIp", "192.168.1.50\n"}}), false},
        {"a carriage return inside", typed({{"slug", "stu\rdio"}}), false},
        {"a tab inside", typed({{"slug", "stu\tdio"}}), false},
        {"a control char in the name",
         typed({{"slug", "studio"},
                {"name",
                 "Of\x1b"
                 "fice"}}),
         false},
        {"a line break in the port", typed({{"slug", "studio"}, {"localPort", "5901\n"}}), false},
        {"a unicode line separator", typed({{"slug", "s"}, {"sshUser", "a\u2028b"}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::canAddManualDevice(c.fields), c.enabled) << c.name;
    EXPECT_EQ(app::trimSpacesAndTabs(" \t studio  \t"), "studio");
}

// Accepts one optional sign followed by ASCII digits and nothing else; otherwise the second
// argument, 5951 here, is returned. A valid number is not checked against the port range, so -3
// and 0 come back as typed.
TEST(ManualDeviceSheet, ThePortReadsWithinIntElseTheSuggestedOne) {
    struct Case {
        const char* text;
        int port;
    };
    // Spaces are not trimmed, so "5960 " falls back to 5951. Both ends of int are accepted, and
    // one step beyond either end falls back instead of wrapping or clamping. Arabic digits are
    // refused even though Unicode classes them as digits.
    const Case cases[] = {
        {"", 5951},
        {"5960", 5960},
        {"+5960", 5960},
        {"-3", -3},
        {"0", 0},
        {"5960 ", 5951},
        {" 5960", 5951},
        {"59a0", 5951},
        {"+", 5951},
        {"-", 5951},
        {"++1", 5951},
        {"2147483647", INT_MAX},
        {"2147483648", 5951},
        {"-2147483648", INT_MIN},
        {"-2147483649", 5951},
        {"99999999999999999999999", 5951},
        {"٥٩٠١", 5951},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::readManualPort(QString::fromUtf8(c.text), 5951), c.port) << c.text;
}

TEST(ManualDeviceSheet, FieldTitlesCarryTheSuggestedPort) {
    {
        // The inner block ends the English object's life before the Chinese one is created.
        const ChosenLanguage english(false);
        const QStringList titles = app::manualDeviceFieldTitles(5901);
        // ASSERT stops the test here if the count is wrong, because the lines below index up to 8.
        ASSERT_EQ(titles.size(), 9);
        EXPECT_EQ(titles[0], "Display Name (e.g. Office Mac)");
        EXPECT_EQ(titles[4], "SSH Username");
        EXPECT_EQ(titles[8], "Local Port (e.g. 5901)");
    }
    const ChosenLanguage chinese(true);
    // The suggested port is printed as given, even a negative one.
    EXPECT_EQ(app::manualDeviceFieldTitles(-4).value(8), QStringLiteral("本地端口（如 -4）"));
}

// The log area and the copied text treat an empty log differently: the area shows a placeholder
// chosen by the host flag, while copying yields an empty string, so the placeholder never reaches
// the clipboard text.
TEST(LogSheets, TitlesEmptyTextsAndTheCopiedText) {
    const ChosenLanguage english(false);
    EXPECT_EQ(app::deviceLogTitle("Desk"), "Desk Tunnel Logs");
    EXPECT_EQ(app::deviceLogTitle(""), " Tunnel Logs");
    EXPECT_EQ(app::hostLogTitle(), "Host Tunnel Logs");
    EXPECT_EQ(app::logAreaText({}, false), "No logs yet");
    EXPECT_EQ(app::logAreaText({}, true), "No host tunnel logs yet");
    // Lines are joined with "\n" and markup stays as it is, so whatever displays this must treat
    // it as plain text, or "<b>" would be rendered.
    EXPECT_EQ(app::logAreaText({"a", "<b>x</b>"}, false), "a\n<b>x</b>");
    EXPECT_EQ(app::copiedLogText({}), "");
    EXPECT_EQ(app::copiedLogText({"one", "two"}), "one\ntwo");
    EXPECT_EQ(app::copyButtonTitle(false), "Copy All");
    EXPECT_EQ(app::copyButtonTitle(true), "Copied");
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::deviceLogTitle("Desk"), QStringLiteral("Desk 隧道日志"));
    EXPECT_EQ(app::hostLogTitle(), QStringLiteral("本机守护隧道日志"));
    EXPECT_EQ(app::logAreaText({}, true), QStringLiteral("暂无守护隧道日志"));
    EXPECT_EQ(app::copyButtonTitle(true), QStringLiteral("已复制"));
}

// The version is passed without its "v", which the title adds itself.
TEST(HeaderTabsAndUpdate, TitlesInBothLanguages) {
    {
        const ChosenLanguage english(false);
        EXPECT_EQ(app::tabTitle(app::MainTab::host), "Share This Mac");
        EXPECT_EQ(app::updateButtonTitle("2.4.1"), "Update v2.4.1");
    }
    const ChosenLanguage chinese(true);
    EXPECT_EQ(app::tabTitle(app::MainTab::devices), QStringLiteral("我的设备"));
    EXPECT_EQ(app::updateButtonTitle("2.4.1"), QStringLiteral("更新 v2.4.1"));
    EXPECT_EQ(app::updaterStatusTint(true), app::Tint::green);
    EXPECT_EQ(app::updaterStatusTint(false), app::Tint::secondary);
}

}  // namespace
