/*
 * Drives a manager built from a fake environment and checks what reaches its per-device log and
 * what its route resolvers answer. Log lines are appended directly in the first test and arrive as
 * a side effect of resolving a route in the third, so the formatter tested on its own in the
 * second also decides the texts expected there. Resolvers are taken from the requests that the
 * manager hands to the fake stream windows and file sessions. Answers may come through the main
 * loop, so a test has to run that loop before it reads them.
 */
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "app/RouteLogLine.h"

namespace {

using namespace std::chrono_literals;
using appfakes::FileTransferRecorder;
using appfakes::SignalCount;
using appfakes::TestHome;
using model::StreamTransportMode;

const QString kPassphrase = QStringLiteral("blue team");
const QString kDesk = QStringLiteral("desk");

model::DeviceInfo desk(const QString& lanIp) {
    model::DeviceInfo info;
    info.slug = kDesk;
    info.name = QStringLiteral("Desk");
    info.lanIp = lanIp;
    return info;
}

// The route a resolver answers, waited for on the main loop.
network::ResolvedStreamRoute resolve(const viewer::StreamViewerController::ResolveRoute& resolver,
                                     StreamTransportMode mode) {
    // The optional tells "not answered yet" from an answered route that holds an error. It works
    // for a resolver that calls back at once as well as for one that needs the main loop, because
    // the wait checks the condition rather than counting events.
    std::optional<network::ResolvedStreamRoute> answer;
    resolver(mode, [&](network::ResolvedStreamRoute route) { answer = std::move(route); });
    if (!support::runMainQueueUntil(5s, [&] { return answer.has_value(); }))
        throw std::runtime_error("the route resolver did not answer");
    return *answer;
}

TEST(QuorManagerLog, KeepsTheLastSixtyTrimmedLinesAndDropsBlankOnes) {
    TestHome home;
    app::QuorManager manager(home.environment());
    SignalCount changes(manager, &app::QuorManager::logsChanged);

    // A line that is empty after trimming must not even create an entry for the device, hence the
    // check with contains() instead of a look at an empty list. No change is signalled either.
    manager.appendLog(kDesk, QStringLiteral(" \n\t \r\n "));
    EXPECT_FALSE(manager.logs().contains(kDesk));
    EXPECT_EQ(changes.count, 0);

    // Only the outer whitespace goes. The inner line break survives, so one entry may span several
    // lines of text and still counts as one towards the limit.
    manager.appendLog(kDesk, QStringLiteral("\n  first line\nits second half \n"));
    EXPECT_EQ(manager.logs().value(kDesk),
              QStringList{QStringLiteral("first line\nits second half")});
    EXPECT_EQ(changes.count, 1);

    for (int line = 2; line <= 61; ++line)
        manager.appendLog(kDesk, QStringLiteral("line %1").arg(line));
    const QStringList lines = manager.logs().value(kDesk);
    ASSERT_EQ(lines.size(), 60);
    EXPECT_EQ(lines.front(), QStringLiteral("line 2"));
    EXPECT_EQ(lines.back(), QStringLiteral("line 61"));
}

TEST(QuorManagerLog, ARouteLineNamesModeAndRouteAndLeavesTheTicketOut) {
    // The language is fixed for the test because the expected lines are compared as literal
    // English text.
    const appfakes::ChosenLanguage english(false);
    // Builds a route by hand. A null url leaves wsURL unset, which is how a failed route looks,
    // and the error may be missing as well.
    const auto route = [](const char* url, const char* label,
                          std::optional<QString> error = std::nullopt) {
        network::ResolvedStreamRoute made;
        if (url)
            made.wsURL = QUrl(QString::fromUtf8(url));
        made.routeLabel = QString::fromUtf8(label);
        made.errorMessage = std::move(error);
        return made;
    };
    struct Case {
        QString kind;
        StreamTransportMode mode;
        network::ResolvedStreamRoute route;
        QString line;
    };
    // The first two cases carry a query that must not show up in the log. In the second, the query
    // starts at the first question mark, so everything after "/stream" goes, including the later
    // "?c". The last two have no URL: the error message takes its place, and without one the line
    // says "unavailable".
    const Case cases[] = {
        {"Stream route", StreamTransportMode::cloudflare,
         route("wss://desk.example.com/stream?ticket=v1.desk.99.c2ln", "CF+Proxy"),
         "Stream route [Cloudflare -> CF+Proxy]: wss://desk.example.com/stream"},
        {"File route", StreamTransportMode::easyTier,
         route("ws://127.0.0.1:40123/stream?ticket=a%2Bb?c", "P2P·KCP"),
         "File route [EasyTier -> P2P·KCP]: ws://127.0.0.1:40123/stream"},
        {"Stream route", StreamTransportMode::auto_, route("ws://192.168.7.20:6088/stream", "LAN"),
         "Stream route [Auto -> LAN]: ws://192.168.7.20:6088/stream"},
        {"Stream route", StreamTransportMode::lan,
         route(nullptr, "LAN", QStringLiteral("Cannot reach 192.168.7.20:6088 on local network.")),
         "Stream route [LAN -> LAN]: Cannot reach 192.168.7.20:6088 on local network."},
        {"Stream route", StreamTransportMode::auto_, route(nullptr, "P2P"),
         "Stream route [Auto -> P2P]: unavailable"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::routeLogLine(c.kind, c.mode, c.route), c.line);
}

TEST(QuorManagerLog, TheStreamRouteResolvesTheOpenedRecordAndTheFileRouteTheListedOne) {
    const appfakes::ChosenLanguage english(false);
    TestHome home;
    home.setPassphrase(kPassphrase);
    // The listed record has the address ending in 20, while the window is opened below with one
    // ending in 99. The two addresses make it visible which record a resolver reads.
    home.writeDeviceCache({desk(QStringLiteral("192.168.7.20"))});
    FileTransferRecorder files;
    app::QuorManagerEnvironment environment = home.environment();
    // Only port 6088 on the listed address counts as open, so a LAN route built from the stale
    // record has to fail and one built from the listed record has to succeed.
    environment.routes.isHostPortOpen = [](const QString& host, int port, int) {
        return host == QStringLiteral("192.168.7.20") && port == 6088;
    };
    files.wireInto(environment);
    app::QuorManager manager(std::move(environment));
    const model::DeviceInfo stale = desk(QStringLiteral("192.168.7.99"));

    // Window and file session are made from an outdated record.
    manager.openStreamViewer(stale);
    ASSERT_EQ(files.sessions.size(), 1u);
    EXPECT_EQ(files.sessions.front().device.lanIp, stale.lanIp);
    // The window's resolver keeps to the record it was opened with, so it tries the address ending
    // in 99 and logs the failure.
    resolve(home.viewers.made.at(0)->request.resolveRoute, StreamTransportMode::lan);
    EXPECT_EQ(manager.logs().value(kDesk).last(),
              QStringLiteral("Stream route [LAN -> LAN]: Cannot reach 192.168.7.99:6088 on local "
                             "network."));
    // The file session was created with the same stale record, yet its resolver answers with the
    // listed address. A session can outlast the window that caused it, so its route must not be
    // tied to the record from that moment.
    resolve(files.sessions.front().resolveRoute, StreamTransportMode::lan);
    EXPECT_EQ(manager.logs().value(kDesk).last(),
              QStringLiteral("File route [LAN -> LAN]: ws://192.168.7.20:6088/stream"));

    // The first window has to be closed here. While it is open, opening the same device again
    // would raise it, and there would be no second request at index 1 with the current address.
    home.viewers.made.at(0)->close();
    manager.openStreamViewer(desk(QStringLiteral("192.168.7.20")));
    const network::ResolvedStreamRoute lan =
        resolve(home.viewers.made.at(1)->request.resolveRoute, StreamTransportMode::auto_);
    ASSERT_TRUE(lan.wsURL);
    EXPECT_EQ(lan.routeLabel, QStringLiteral("LAN"));
    // The route itself does carry the ticket. Together with the log line checked next, this shows
    // that the ticket is dropped for the log only and not from the URL used to connect.
    EXPECT_TRUE(lan.wsURL->query().startsWith(QStringLiteral("ticket=")));
    EXPECT_EQ(manager.logs().value(kDesk).last(),
              QStringLiteral("Stream route [Auto -> LAN]: ws://192.168.7.20:6088/stream"));
}

TEST(QuorManagerLog, AResolverOutlivingTheStateAnswersManagerDeallocated) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    // Held in an optional so that the manager can be destroyed in the middle of the test while the
    // fake home lives on.
    std::optional<app::QuorManager> manager(std::in_place, home.environment());
    manager->openStreamViewer(desk(QStringLiteral("192.168.7.20")));
    // A copy, not a reference, so the resolver stays callable whatever happens to the window and
    // its request when the manager goes.
    const auto resolver = home.viewers.made.at(0)->request.resolveRoute;

    // Gone while the proxy probe for the route still runs.
    std::optional<network::ResolvedStreamRoute> during;
    resolver(StreamTransportMode::auto_,
             [&](network::ResolvedStreamRoute route) { during = std::move(route); });
    // The main loop has not run since the request was made, so the answer is still outstanding
    // when the manager is destroyed. The callback must arrive all the same, since a caller left
    // without an answer would wait for ever.
    manager.reset();
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return during.has_value(); }));

    // Asked afterwards.
    std::optional<network::ResolvedStreamRoute> after;
    // No main loop runs between this call and the check below, so with the manager gone the
    // resolver has to answer within the call itself.
    resolver(StreamTransportMode::lan,
             [&](network::ResolvedStreamRoute route) { after = std::move(route); });
    ASSERT_TRUE(after.has_value());

    // Both answers must be the same bare error: no URL, proxy port, forwarder or UDP host that a
    // caller could mistake for a usable route.
    for (const network::ResolvedStreamRoute& route : {*during, *after}) {
        EXPECT_FALSE(route.wsURL);
        EXPECT_FALSE(route.proxyPort);
        EXPECT_FALSE(route.forwarder);
        EXPECT_FALSE(route.udpHost);
        EXPECT_EQ(route.routeLabel, QStringLiteral("Err"));
        EXPECT_EQ(route.errorMessage, QStringLiteral("Manager deallocated"));
    }
}

}  // namespace
