/*
 * Checks the choice of the machine's primary LAN address in two separate steps, both on made-up
 * input, so the result doesn't depend on the network of the machine running the tests. One step
 * reads routing-table text and names the default route's interface; the other takes that name with
 * a list of interface addresses and picks one. An empty string stands for no result in both.
 */
#include "base/LanAddress.h"

#include <gtest/gtest.h>

#include "QtPrinters.h"

namespace base {
namespace {

// The two flags are up and not loopback; cases that need other values spell out all four fields.
InterfaceAddress up(const char* name, const char* ip) {
    return {name, ip, true, false};
}

struct PickCase {
    const char* what;
    std::vector<InterfaceAddress> addresses;
    const char* defaultRoute;
    const char* expected;
};

TEST(LanAddressTest, PicksTheDefaultRoutesInterfaceElseTheFirstOrdinaryAddress) {
    const std::vector<PickCase> cases = {
        {"default route wins over earlier interfaces",
         {up("enp3s0", "192.168.2.4"), up("eth0", "192.168.1.20")},
         "eth0",
         "192.168.1.20"},
        {"without a default route the first one met",
         {up("enp3s0", "192.168.2.4"), up("eth0", "192.168.1.20")},
         "",
         "192.168.2.4"},
        {"link-local only on the default route still counts",
         {up("eth1", "10.0.0.3"), up("eth0", "169.254.7.7")},
         "eth0",
         "169.254.7.7"},
        {"link-local is passed over otherwise",
         {up("eth1", "169.254.7.7"), up("eth2", "10.0.0.3")},
         "",
         "10.0.0.3"},
        {"container, bridge, VM, tunnel and overlay links never count",
         {up("lo", "127.0.0.1"), up("docker0", "172.17.0.1"), up("br-5e1f", "172.18.0.1"),
          up("veth12ab", "10.200.0.1"), up("virbr0", "192.168.122.1"), up("tun0", "10.8.0.2"),
          up("wg0", "10.9.0.2"), up("tailscale0", "100.100.5.6"), up("ztabcdef", "10.147.17.3"),
          up("wlan0", "192.168.0.9")},
         "",
         "192.168.0.9"},
        {"a tunnel holding the default route is still skipped",
         {up("tun0", "10.8.0.2"), up("eth0", "192.168.1.20")},
         "tun0",
         "192.168.1.20"},
        {"down interfaces and loopback flags are skipped",
         {{"eth0", "192.168.1.20", false, false},
          {"eth1", "192.168.3.3", true, true},
          up("eth2", "192.168.4.4")},
         "eth0",
         "192.168.4.4"},
        {"nothing qualifies", {up("lo", "127.0.0.1"), up("eth0", "169.254.1.1")}, "", ""},
    };
    for (const PickCase& c : cases)
        EXPECT_EQ(pickPrimaryLanIPv4(c.addresses, c.defaultRoute), c.expected) << c.what;
}

TEST(LanAddressTest, DefaultRouteIsTheUpRouteToEverywhereWithTheLowestMetric) {
    // The flags are hexadecimal bits, of which 1 means up and 2 means gateway. The row for eth9
    // has metric 1 but flags 0002, so it is out; eth0 has metric 0 but a destination other than
    // zero. That leaves wlan0 at 600 and eth1 at 100, and eth1 wins although it comes last.
    const QString table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth9\t00000000\t0100A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"  // not up
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\tFFFFFF00\t0\t0\t0\n"  // a subnet route
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    EXPECT_EQ(defaultRouteInterface(table), "eth1");
    // Section 0 to 0 is the heading row alone, so this is a table without routes.
    EXPECT_EQ(defaultRouteInterface(table.section('\n', 0, 0) + "\n"), "");
    EXPECT_EQ(defaultRouteInterface(""), "");
}

}  // namespace
}  // namespace base
