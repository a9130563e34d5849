/*
 * Drives a LanDiscoveryManager against a fake service discovery and checks what it publishes,
 * browses, resolves and reports. The usual path is configure, then an instance found through the
 * fake, then an answer to the resolve that the manager started, after which the manager sends a
 * new peer list to onPeersUpdated or stays silent. Reports travel over the main queue, so a case
 * has to pump that queue before it looks at the outcome. The fake keeps ended operations in its
 * lists with their live flag cleared, which is how a case tells a restarted operation from one
 * that was left alone.
 */
#include "network/LanDiscoveryManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "FakeServiceDiscovery.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "network/BuiltInEasyTierManager.h"

using namespace std::chrono_literals;
using network::BuiltInEasyTierManager;
using network::DiscoveredLanPeer;
using network::LanDiscoveryManager;
using Instance = platform::ServiceDiscovery::Instance;
using Resolution = platform::ServiceDiscovery::Resolution;
using TxtRecord = platform::ServiceDiscovery::TxtRecord;

namespace network {
void PrintTo(const DiscoveredLanPeer& p, std::ostream* os) {
    *os << p.slug.toStdString() << " \"" << p.name.toStdString() << "\" " << p.lanIp.toStdString()
        << ':' << p.port;
}
}  // namespace network

namespace {

// The passphrase that configureHost uses unless a case gives another one.
const QString kTeam = "blue team";
// Computed from kTeam, so the two cannot drift apart. A resolved record has to carry exactly this
// value to count as a peer of the team.
const QString kNet = BuiltInEasyTierManager::networkHash(kTeam);

// Gives the raw bytes of a sockaddr_in, the form in which a Resolution lists its addresses. The
// port in here does not decide the peer's port: in the row "another port" the address says 6088,
// the resolution says 7000, and the peer gets 7000.
QByteArray ipv4(const char* dotted, uint16_t port = 6088) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    // This QByteArray constructor copies the bytes, so the result outlives the local struct. The
    // length must be given because the struct contains zero bytes.
    return {reinterpret_cast<const char*>(&address), sizeof address};
}

// The port stays 0 here, since the rows that use an IPv6 address expect it to be passed over.
QByteArray ipv6(const char* text) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return {reinterpret_cast<const char*>(&address), sizeof address};
}

// Two calls with the same name give equal instances, which resolveOf and the fake rely on to find
// the matching resolve.
Instance instanceOf(const QString& name) {
    return {name, "_quorix._tcp", "local", 2};
}

// An answer that passes all the manager's checks as long as net is the hash of the configured
// passphrase. For "desk" it holds the name "desk Mac", the port 6088 and the instance name
// "quorix-desk".
Resolution peerResolution(const QString& slug, const char* address, const QString& net = kNet) {
    return {{{"slug", slug.toUtf8()}, {"name", slug.toUtf8() + " Mac"}, {"net", net.toUtf8()}},
            {ipv4(address)},
            6088,
            "quorix-" + slug};
}

class LanDiscoveryManagerTest : public ::testing::Test {
protected:
    LanDiscoveryManagerTest() {
        // Only the manager built with the fixture gets this callback. A case that replaces
        // manager_ has to set its own, or its updates go nowhere.
        manager_->onPeersUpdated = [this](const QList<DiscoveredLanPeer>& peers) {
            updates_.push_back(peers);
        };
    }

    // A host of the team: advertises as "studio" and browses.
    void configureHost(const QString& team = kTeam, const QString& name = "Studio") {
        // The slug is fixed to "studio", so a resolved record with that slug is this machine
        // itself and must not become a peer.
        manager_->configure(team, true, "studio", name);
    }

    // The instance is found and resolved as `resolution` tells.
    void discover(const Instance& instance, const Resolution& resolution) {
        // Finding only announces the instance. The manager has to start the resolve on its own, so
        // the fake can answer only after the wait below has seen it.
        fake_->find(instance);
        ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return resolveOf(instance) != nullptr; }));
        fake_->resolveAs(instance, resolution);
        settle();
    }

    // Ended resolves stay in the list and are skipped, so nullptr means either that the instance
    // was never resolved or that its resolve was cancelled. The pointer is owned by the list; a
    // case that needs a resolve after it has ended takes latestResolve instead.
    FakeServiceDiscovery::Resolve* resolveOf(const Instance& instance) const {
        for (const auto& resolve : fake_->resolves)
            if (resolve->live && resolve->instance == instance)
                return resolve.get();
        return nullptr;
    }

    // Lets every report that is on its way reach the manager.
    static void settle() { support::runMainQueueFor(30ms); }

    // Must be declared before manager_, whose initialiser passes it on.
    std::shared_ptr<FakeServiceDiscovery> fake_ = std::make_shared<FakeServiceDiscovery>();
    std::unique_ptr<LanDiscoveryManager> manager_ = std::make_unique<LanDiscoveryManager>(fake_);
    // Gets one entry for each call of onPeersUpdated, so its size counts the notifications and its
    // entries show what each one said.
    std::vector<QList<DiscoveredLanPeer>> updates_;
};

// Browsing needs just a passphrase, while advertising needs a passphrase, a slug and sharing
// switched on, all three.
TEST_F(LanDiscoveryManagerTest,
       AdvertisesWithHostSharingSlugAndPassphraseAndBrowsesWithAPassphrase) {
    struct Case {
        QString team;
        bool hostEnabled;
        QString slug;
        bool advertises;
        bool browses;
    };
    // Each row after the first takes away one input. Without the passphrase both halves stop;
    // without sharing or without the slug only the advertisement does.
    const Case cases[] = {
        {kTeam, true, "studio", true, true},
        {"", true, "studio", false, false},
        {kTeam, false, "studio", false, true},
        {kTeam, true, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(("team '" + c.team + "' slug '" + c.slug + "'").toStdString() +
                     (c.hostEnabled ? " sharing" : " not sharing"));
        auto fake = std::make_shared<FakeServiceDiscovery>();
        LanDiscoveryManager manager(fake);
        manager.configure(c.team, c.hostEnabled, c.slug, "Studio");
        // Checked without pumping the main queue, so configure has to publish and browse before it
        // returns.
        EXPECT_EQ(fake->published() != nullptr, c.advertises);
        EXPECT_EQ(fake->browsing() != nullptr, c.browses);
        if (c.browses) {
            // Type and domain are asked for with a trailing dot, although the instances that are
            // found carry them without one.
            EXPECT_EQ(fake->browsing()->type, "_quorix._tcp.");
            EXPECT_EQ(fake->browsing()->domain, "local.");
        }
    }
}

// The limit of 48 counts characters as a reader sees them, not UTF-16 code units, so no letter
// loses its accent and no emoji is cut in half.
TEST_F(LanDiscoveryManagerTest,
       TheAdvertisementCarriesSlugTheFirst48CharactersOfTheNameAndNetHash) {
    // Each letter is an "e" followed by a combining accent. A cut at 48 code units would leave 24
    // letters, whereas 48 letters, or 96 code units, are expected. The emoji row is alike, as each
    // emoji takes two code units.
    const QString accented = QString("e\u0301").repeated(60);  // 60 letters, 120 code units
    const struct {
        QString name;
        QString advertised;
    } cases[] = {
        {"Studio", "Studio"},
        {QString(60, 'x'), QString(48, 'x')},
        {accented, QString("e\u0301").repeated(48)},
        {QString("\U0001F600").repeated(50), QString("\U0001F600").repeated(48)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        auto fake = std::make_shared<FakeServiceDiscovery>();
        LanDiscoveryManager manager(fake);
        manager.configure(kTeam, true, "studio", c.name);
        ASSERT_NE(fake->published(), nullptr);
        const auto& service = fake->published()->service;
        EXPECT_EQ(service.domain, "local.");
        EXPECT_EQ(service.type, "_quorix._tcp.");
        EXPECT_EQ(service.name, "quorix-studio");
        EXPECT_EQ(service.port, 6088);
        // The record is compared as a whole, so a further key in the advertisement would fail here
        // too.
        const TxtRecord expected = {
            {"slug", "studio"}, {"name", c.advertised.toUtf8()}, {"net", kNet.toUtf8()}};
        EXPECT_EQ(service.txt, expected);
    }
    // The hash of "another team" in the next case has 12 characters as well, so that row is
    // refused for the value and not for the length.
    EXPECT_EQ(kNet.size(), 12);
}

// A record is kept when its net hash matches exactly, its slug is well formed and not this
// machine's own, and at least one address is a usable IPv4 one. A missing name or port does not
// cost the peer its place, because both have a fall-back.
TEST_F(LanDiscoveryManagerTest, AResolvedInstanceIsKeptOnlyWhenItIsAReachablePeerOfTheTeam) {
    const Instance instance = instanceOf("quorix-desk");
    const auto txt = [](std::initializer_list<std::pair<const QString, QByteArray>> entries) {
        return TxtRecord(entries);
    };
    // Shared by the rows about addresses and ports, so that nothing else in them can be the cause
    // of a refusal.
    const TxtRecord good = txt({{"slug", "desk"}, {"name", "Desk"}, {"net", kNet.toUtf8()}});
    const struct {
        const char* what;
        Resolution resolution;
        // Empty where the manager must neither report nor keep anything.
        std::optional<DiscoveredLanPeer> peer;
    } cases[] = {
        {"a peer of the team",
         {good, {ipv4("10.0.0.7")}, 6088, "quorix-desk"},
         DiscoveredLanPeer{"desk", "Desk", "10.0.0.7", 6088}},
        {"another team",
         {txt({{"slug", "desk"}, {"net", "0123456789ab"}}), {ipv4("10.0.0.7")}, 6088, ""},
         std::nullopt},
        {"the net hash in upper case",
         {txt({{"slug", "desk"}, {"net", kNet.toUpper().toUtf8()}}), {ipv4("10.0.0.7")}, 6088, ""},
         std::nullopt},
        {"no net", {txt({{"slug", "desk"}}), {ipv4("10.0.0.7")}, 6088, ""}, std::nullopt},
        {"this machine itself",
         {txt({{"slug", "studio"}, {"net", kNet.toUtf8()}}), {ipv4("10.0.0.7")}, 6088, ""},
         std::nullopt},
        {"an empty slug",
         {txt({{"slug", ""}, {"net", kNet.toUtf8()}}), {ipv4("10.0.0.7")}, 6088, ""},
         std::nullopt},
        {"no slug", {txt({{"net", kNet.toUtf8()}}), {ipv4("10.0.0.7")}, 6088, ""}, std::nullopt},
        {"a slug that no machine of the team would have",
         {txt({{"slug", "../desk"}, {"name", "Desk"}, {"net", kNet.toUtf8()}}),
          {ipv4("10.0.0.7")},
          6088,
          "quorix-desk"},
         std::nullopt},
        {"a slug in upper case",
         {txt({{"slug", "Desk"}, {"net", kNet.toUtf8()}}), {ipv4("10.0.0.7")}, 6088, ""},
         std::nullopt},
        {"no TXT record", {{}, {ipv4("10.0.0.7")}, 6088, "quorix-desk"}, std::nullopt},
        {"no name: the instance name",
         {txt({{"slug", "desk"}, {"net", kNet.toUtf8()}}), {ipv4("10.0.0.7")}, 6088, "quorix-desk"},
         DiscoveredLanPeer{"desk", "quorix-desk", "10.0.0.7", 6088}},
        {"a name that is not UTF-8: the instance name",
         {txt({{"slug", "desk"}, {"name", "\xff\xfe"}, {"net", kNet.toUtf8()}}),
          {ipv4("10.0.0.7")},
          6088,
          "quorix-desk"},
         DiscoveredLanPeer{"desk", "quorix-desk", "10.0.0.7", 6088}},
        {"only IPv6 and link-local",
         {good, {ipv6("fe80::1"), ipv4("169.254.3.4")}, 6088, ""},
         std::nullopt},
        {"no address at all", {good, {}, 6088, ""}, std::nullopt},
        {"loopback, a cut address, IPv6, then a usable one",
         {good,
          {ipv4("127.0.0.1"), ipv4("10.0.0.9").left(8), ipv6("fd00::5"), ipv4("192.168.4.20")},
          6088,
          ""},
         DiscoveredLanPeer{"desk", "Desk", "192.168.4.20", 6088}},
        {"port 0",
         {good, {ipv4("10.0.0.7")}, 0, ""},
         DiscoveredLanPeer{"desk", "Desk", "10.0.0.7", 6088}},
        {"a negative port",
         {good, {ipv4("10.0.0.7")}, -1, ""},
         DiscoveredLanPeer{"desk", "Desk", "10.0.0.7", 6088}},
        {"another port",
         {good, {ipv4("10.0.0.7")}, 7000, ""},
         DiscoveredLanPeer{"desk", "Desk", "10.0.0.7", 7000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's own members are replaced, since configureHost and discover work on them.
        // Each row thus begins with no peers and no earlier resolves.
        fake_ = std::make_shared<FakeServiceDiscovery>();
        manager_ = std::make_unique<LanDiscoveryManager>(fake_);
        std::vector<QList<DiscoveredLanPeer>> updates;
        manager_->onPeersUpdated = [&](const auto& peers) { updates.push_back(peers); };
        configureHost();
        discover(instance, c.resolution);
        // Every instance found is resolved, this machine's own too.
        ASSERT_EQ(fake_->resolves.size(), 1u);
        // The time limit the manager asks for. The fake answers at once, so no row waits that
        // long.
        EXPECT_EQ(fake_->resolves[0]->timeout, 5s);
        if (c.peer) {
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0], QList{*c.peer});
            // The list that was reported and the map kept by slug have to agree.
            EXPECT_EQ(manager_->resolvedPeersBySlug().at(c.peer->slug), *c.peer);
        } else {
            // A refused record causes no call at all, not even one with an empty list.
            EXPECT_TRUE(updates.empty());
            EXPECT_TRUE(manager_->resolvedPeersBySlug().empty());
        }
    }
}

TEST_F(LanDiscoveryManagerTest, ARepeatedResolutionIsSilentAndANewAddressReplacesThePeer) {
    configureHost();
    const Instance desk = instanceOf("quorix-desk");
    discover(desk, peerResolution("desk", "10.0.0.7"));
    // A resolve stays live after its first answer and can answer again, so a changed record
    // arrives without the instance being found anew.
    fake_->resolveAs(desk, peerResolution("desk", "10.0.0.7"));
    settle();
    ASSERT_EQ(updates_.size(), 1u);

    // Only the address differs. Peers are keyed by slug, so the new record takes the place of the
    // old one and the list still has one entry.
    fake_->resolveAs(desk, peerResolution("desk", "10.0.0.8"));
    settle();
    ASSERT_EQ(updates_.size(), 2u);
    EXPECT_EQ(updates_[1], (QList<DiscoveredLanPeer>{{"desk", "desk Mac", "10.0.0.8", 6088}}));
}

TEST_F(LanDiscoveryManagerTest, ConfiguringTheSameTwiceNeitherRepublishesNorRestartsBrowsing) {
    configureHost();
    discover(instanceOf("quorix-desk"), peerResolution("desk", "10.0.0.7"));
    configureHost();
    settle();
    // A count of one together with a live flag shows that the first operation was left running.
    // The count alone would not tell whether it had been stopped.
    EXPECT_EQ(fake_->publications.size(), 1u);
    EXPECT_TRUE(fake_->publications[0]->live);
    EXPECT_EQ(fake_->browses.size(), 1u);
    EXPECT_TRUE(fake_->browses[0]->live);
    EXPECT_TRUE(fake_->resolves[0]->live);
    // The second configure neither forgets the peer nor reports it again.
    EXPECT_EQ(updates_.size(), 1u);
    EXPECT_EQ(manager_->resolvedPeersBySlug().size(), 1u);
}

TEST_F(LanDiscoveryManagerTest,
       AChangeOfSlugNameOrPassphraseRepublishesAndOnlyThePassphraseRebrowses) {
    // Each row is the second configure, made after one with kTeam, sharing on, "studio" and
    // "Studio".
    const struct {
        const char* what;
        QString team;
        bool hostEnabled;
        QString slug;
        QString name;
        bool advertises;
        bool rebrowses;
    } cases[] = {
        {"slug", kTeam, true, "studio-2", "Studio", true, false},
        {"name", kTeam, true, "studio", "Studio 2", true, false},
        {"passphrase", "red team", true, "studio", "Studio", true, true},
        {"sharing off", kTeam, false, "studio", "Studio", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakeServiceDiscovery>();
        LanDiscoveryManager manager(fake);
        manager.configure(kTeam, true, "studio", "Studio");
        manager.configure(c.team, c.hostEnabled, c.slug, c.name);
        // The first publication ends in every row. With sharing off nothing follows it, so the
        // count stays at 1 and not 2.
        EXPECT_FALSE(fake->publications[0]->live);
        ASSERT_EQ(fake->publications.size(), c.advertises ? 2u : 1u);
        if (c.advertises) {
            EXPECT_EQ(fake->published()->service.name, "quorix-" + c.slug);
        }
        EXPECT_EQ(fake->browses.size(), c.rebrowses ? 2u : 1u);
        EXPECT_NE(fake->browsing(), nullptr);
    }
}

TEST_F(LanDiscoveryManagerTest, ANewPassphraseDropsThePeersOnceAndTheyComeBackAsTheyResolve) {
    configureHost();
    // All three peers share one address, which is no conflict because the slug alone tells peers
    // apart.
    for (const char* slug : {"desk", "lab", "attic"})
        discover(instanceOf(QString("quorix-") + slug), peerResolution(slug, "10.0.0.7"));
    ASSERT_EQ(manager_->resolvedPeersBySlug().size(), 3u);
    // These are kept so that callbacks of the old browse and resolve can still be called after the
    // manager has cancelled them.
    const auto oldDesk = fake_->latestResolve(instanceOf("quorix-desk"));
    const auto oldBrowse = fake_->browsing();
    updates_.clear();

    configureHost("red team");
    settle();
    // Three peers are dropped in one notification with an empty list, not in three.
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_TRUE(updates_[0].isEmpty());
    EXPECT_FALSE(oldBrowse->live);
    EXPECT_FALSE(oldDesk->live);
    ASSERT_EQ(fake_->browses.size(), 2u);
    EXPECT_TRUE(fake_->browses[1]->live);
    // A report of the old browse that was already on its way is dropped.
    std::thread([&] { oldBrowse->found(instanceOf("quorix-stale")); }).join();
    settle();
    EXPECT_EQ(resolveOf(instanceOf("quorix-stale")), nullptr);

    // Records now have to carry the hash of the new passphrase; with kNet they would be refused as
    // another team's.
    const QString red = BuiltInEasyTierManager::networkHash("red team");
    discover(instanceOf("quorix-desk"), peerResolution("desk", "10.0.0.7", red));
    // So is a late report of the instance's earlier resolve, even one that would pass.
    std::thread([&] { oldDesk->done(peerResolution("desk", "10.0.0.99", red)); }).join();
    settle();
    discover(instanceOf("quorix-lab"), peerResolution("lab", "10.0.0.8", red));
    ASSERT_EQ(updates_.size(), 3u);
    EXPECT_EQ(updates_[1], (QList<DiscoveredLanPeer>{{"desk", "desk Mac", "10.0.0.7", 6088}}));
    EXPECT_EQ(updates_[2].size(), 2);
}

TEST_F(LanDiscoveryManagerTest, ARemovedInstanceRemovesThePeerOfItsSlugWithOrWithoutThePrefix) {
    configureHost();
    discover(instanceOf("quorix-desk"), peerResolution("desk", "10.0.0.7"));
    // An instance named by another program, without the prefix.
    Resolution lab = peerResolution("lab", "10.0.0.8");
    // peerResolution would name it "quorix-lab". The resolution and the instance have to carry the
    // same bare name here.
    lab.name = "lab";
    discover(instanceOf("lab"), lab);
    ASSERT_EQ(updates_.size(), 2u);

    // No peer has this slug, so nothing changes and no list is sent.
    fake_->remove(instanceOf("quorix-nobody"));
    settle();
    EXPECT_EQ(updates_.size(), 2u);

    fake_->remove(instanceOf("quorix-desk"));
    settle();
    ASSERT_EQ(updates_.size(), 3u);
    EXPECT_EQ(updates_[2], (QList<DiscoveredLanPeer>{{"lab", "lab Mac", "10.0.0.8", 6088}}));
    // Removing the instance also ends its resolve, so no later answer can bring the peer back.
    EXPECT_EQ(resolveOf(instanceOf("quorix-desk")), nullptr);

    fake_->remove(instanceOf("lab"));
    settle();
    ASSERT_EQ(updates_.size(), 4u);
    EXPECT_TRUE(updates_[3].isEmpty());
}

TEST_F(LanDiscoveryManagerTest, AFailedResolutionIsDroppedAndNotRetried) {
    configureHost();
    const Instance desk = instanceOf("quorix-desk");
    // Not done through discover, which would answer the resolve with success.
    fake_->find(desk);
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return resolveOf(desk) != nullptr; }));
    fake_->failToResolve(desk);
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return resolveOf(desk) == nullptr; }));
    settle();
    // The failed resolve is still the only one after the queue has been pumped, so no second
    // attempt was made.
    EXPECT_EQ(fake_->resolves.size(), 1u);
    EXPECT_TRUE(updates_.empty());

    // Found again, it is resolved again.
    discover(desk, peerResolution("desk", "10.0.0.7"));
    EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(LanDiscoveryManagerTest, StoppingBrowsingForgetsPeersOnceAndKeepsTheAdvertisement) {
    configureHost();
    // No peer is known yet, so there is nothing to forget and no notification.
    manager_->stopBrowsing();
    EXPECT_TRUE(updates_.empty());

    manager_->configure(kTeam, true, "studio", "Studio");
    ASSERT_EQ(fake_->browses.size(), 2u);
    discover(instanceOf("quorix-desk"), peerResolution("desk", "10.0.0.7"));
    manager_->stopBrowsing();
    manager_->stopBrowsing();
    // One list from finding desk and one empty list from the first stop. The second stop adds
    // none.
    ASSERT_EQ(updates_.size(), 2u);
    EXPECT_TRUE(updates_[1].isEmpty());
    EXPECT_EQ(fake_->browsing(), nullptr);
    EXPECT_EQ(resolveOf(instanceOf("quorix-desk")), nullptr);
    // Still the first publication: neither the stops nor the repeated configure touched it.
    EXPECT_EQ(fake_->publications.size(), 1u);
    EXPECT_NE(fake_->published(), nullptr);

    // With no browser left, the same passphrase browses again.
    manager_->configure(kTeam, true, "studio", "Studio");
    EXPECT_EQ(fake_->browses.size(), 3u);
    EXPECT_NE(fake_->browsing(), nullptr);
}

// Advertising and browsing stop independently. Since configure publishes again with unchanged
// settings, it cannot judge by the settings alone but has to see whether a publication is in
// force.
TEST_F(LanDiscoveryManagerTest, StoppingTheAdvertisementWithdrawsItUntilTheNextConfigure) {
    configureHost();
    manager_->stopAdvertising();
    EXPECT_EQ(fake_->published(), nullptr);
    EXPECT_NE(fake_->browsing(), nullptr);

    // The same settings as before publish the record again.
    configureHost();
    EXPECT_EQ(fake_->publications.size(), 2u);
    EXPECT_NE(fake_->published(), nullptr);
}

TEST_F(LanDiscoveryManagerTest, ReportsOnTheirWayToAManagerThatHasGoneDoNothing) {
    configureHost();
    const Instance desk = instanceOf("quorix-desk");
    discover(desk, peerResolution("desk", "10.0.0.7"));
    const auto browse = fake_->browsing();
    const auto resolve = fake_->latestResolve(desk);
    // Both reports are sent while the manager exists but are not handled yet, because the main
    // queue is not pumped until the manager is gone.
    std::thread([&] {
        browse->found(instanceOf("quorix-lab"));
        resolve->done(peerResolution("desk", "10.0.0.9"));
    }).join();
    // Has to come before settle, otherwise the reports would reach a living manager and prove
    // nothing.
    manager_.reset();
    settle();
    EXPECT_EQ(updates_.size(), 1u);
    // A report of "quorix-lab" that got through would have started a second resolve.
    EXPECT_EQ(fake_->resolves.size(), 1u);
}

}  // namespace

TEST_F(LanDiscoveryManagerTest,
       WhatTheDaemonSaysOfTheRecordReachesTheOwnerOnlyForTheRecordInForce) {
    std::vector<LanDiscoveryManager::Advertisement> told;
    manager_->onAdvertisementChanged = [&](const LanDiscoveryManager::Advertisement& a) {
        told.push_back(a);
    };
    configureHost();
    // Publishing alone says nothing about the outcome; the value stays empty until the daemon has
    // spoken.
    EXPECT_EQ(manager_->advertisement(), std::nullopt);
    // The name that comes back may differ from the one asked for: the record was published as
    // "quorix-studio".
    const LanDiscoveryManager::Advertisement renamed{true, "quorix-studio #2", {}};
    fake_->tell(renamed);
    settle();
    EXPECT_EQ(manager_->advertisement(), renamed);
    ASSERT_EQ(told.size(), 1u);

    // A word on its way for a record that was replaced, or withdrawn, is dropped.
    const auto replaced = fake_->publications.back();
    // A new display name republishes the record, and what was known of the old one is forgotten at
    // once, before the queue is pumped.
    configureHost(kTeam, "Studio upstairs");
    EXPECT_EQ(manager_->advertisement(), std::nullopt);
    const auto withdrawn = fake_->publications.back();
    manager_->stopAdvertising();
    std::thread([&] {
        replaced->outcome({false, "quorix-studio", "taken"});
        withdrawn->outcome({true, "quorix-studio", {}});
    }).join();
    settle();
    EXPECT_EQ(manager_->advertisement(), std::nullopt);
    // Still the one entry from before, so neither the late words nor the clearing of the value
    // called onAdvertisementChanged.
    EXPECT_EQ(told.size(), 1u);
}
