/*
 * Checks two address helpers with tables of inputs: one cuts an address to its first three parts,
 * the other picks this machine's mesh address. getMeshIPv4 takes the interface list as a callable,
 * so the cases feed it invented interfaces and can count how often it reads them.
 */
#include "network/LocalAddresses.h"

#include <gtest/gtest.h>

#include "QtPrinters.h"

using base::InterfaceAddress;
using network::getMeshIPv4;
using network::lanPrefix24;

namespace {

// An interface that is up and not loopback. The rows that need other flags write them out.
InterfaceAddress up(const char* name, const char* ip) {
    return {name, ip, true, false};
}

// Empty parts go before the first three are taken, so "192..168.1.20" gives 192, 168 and 1. An
// address with fewer parts keeps what it has.
TEST(LanPrefix24, IsTheFirstThreePartsWithEmptyPartsDropped) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1"},  {"192.168.1.77", "192.168.1"},
        {"10.0.0.5", "10.0.0"},         {"", ""},
        {"192..168.1.20", "192.168.1"}, {"10.1", "10.1"},
    };
    for (const auto& [ip, prefix] : cases)
        EXPECT_EQ(lanPrefix24(ip), prefix) << ip;
}

struct MeshCase {
    const char* what;
    std::vector<InterfaceAddress> addresses;
    const char* expected;
};

TEST(MeshIPv4, TakesTheMeshRangesAtOnceElseTheFirstPrivateAddressOfAMeshInterface) {
    const std::vector<MeshCase> cases = {
        {"100.64.0.0/10 on a tunnel", {up("tun0", "100.100.5.6")}, "100.100.5.6"},
        {"benchmark range only on a tunnel", {up("tun0", "198.18.0.1")}, ""},
        {"10.126. on any interface wins over a remembered one",
         {up("wg0", "10.9.0.2"), up("eth0", "10.126.3.4")},
         "10.126.3.4"},
        {"100.64/10 on any interface wins over a remembered one",
         {up("zt0", "172.22.1.1"), up("eth1", "100.127.255.1")},
         "100.127.255.1"},
        {"100.64/10 bounds",
         {up("eth0", "100.63.0.1"), up("eth1", "100.128.0.1"), up("eth2", "100.64.0.1")},
         "100.64.0.1"},
        {"100. outside /10 on a mesh interface is remembered",
         {up("tailscale0", "100.128.0.1")},
         "100.128.0.1"},
        {"the first mesh interface's address is kept",
         {up("eth0", "192.168.1.20"), up("tun0", "10.8.0.2"), up("wg0", "172.16.0.2"),
          up("zt3", "10.147.17.3")},
         "10.8.0.2"},
        {"each mesh prefix counts", {up("ztabcdef", "10.147.17.3")}, "10.147.17.3"},
        {"ranges other than 10., 172., 100. are not remembered",
         {up("tun0", "192.168.50.1"), up("wg0", "169.254.1.1"), up("tailscale0", "127.0.0.2"),
          up("wg1", "172.16.9.9")},
         "172.16.9.9"},
        {"private ranges on ordinary interfaces are not remembered",
         {up("eth0", "10.0.0.5"), up("docker0", "172.17.0.1")},
         ""},
        {"down and loopback interfaces are skipped",
         {{"eth0", "10.126.0.1", false, false},
          {"lo", "100.100.1.1", true, true},
          {"tun0", "10.8.0.2", false, false},
          up("wg0", "10.9.0.2")},
         "10.9.0.2"},
        {"no interfaces", {}, ""},
    };
    for (const MeshCase& c : cases) {
        const auto list = [&] { return c.addresses; };
        // A null override and a blank one both count as none.
        EXPECT_EQ(getMeshIPv4(QString(), list), c.expected) << c.what;
        EXPECT_EQ(getMeshIPv4(QStringLiteral(" \t\n"), list), c.expected) << c.what << " (blank)";
    }
}

TEST(MeshIPv4, ANonEmptyOverrideWinsTrimmedWithoutReadingInterfaces) {
    int reads = 0;
    const auto list = [&] {
        ++reads;
        // This address would win if the list were read.
        return std::vector<InterfaceAddress>{up("tun0", "10.126.0.9")};
    };
    EXPECT_EQ(getMeshIPv4(QStringLiteral("  100.90.1.2 \r\n"), list), "100.90.1.2");
    EXPECT_EQ(reads, 0);
}

}  // namespace
