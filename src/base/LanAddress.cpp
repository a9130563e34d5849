/*
 * Finds the machine's LAN address by joining two sources: the interface list from getifaddrs and
 * the kernel's routing table, whose best default route names the preferred interface. The choosing
 * and the parsing work on plain arguments, and only getPrimaryLanIPv4() and
 * systemInterfaceAddresses() touch the system.
 */
#include "base/LanAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace base {

namespace {

bool isSkippedInterface(const QString& name) {
    static const char* const kPrefixes[] = {"docker", "br-", "veth",      "virbr",
                                            "tun",    "wg",  "tailscale", "zt"};
    if (name == QLatin1String("lo"))
        return true;
    // Prefixes catch numbered names such as wg0 or veth1a2b, while "lo" above must match whole.
    for (const char* prefix : kPrefixes)
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

}  // namespace

std::vector<InterfaceAddress> systemInterfaceAddresses() {
    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address have a null ifa_addr, which must be tested before the
        // family is read. One with two IPv4 addresses yields two entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr)
            continue;
        // Name and text are copied into QStrings, so the result stays valid after the list is
        // freed.
        addresses.push_back({QString::fromLocal8Bit(entry->ifa_name), QString::fromLatin1(text),
                             (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING),
                             (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return addresses;
}

QString pickPrimaryLanIPv4(const std::vector<InterfaceAddress>& addresses,
                           const QString& defaultRouteInterface) {
    QString fallback;
    for (const InterfaceAddress& address : addresses) {
        if (!address.upAndRunning || address.loopback || isSkippedInterface(address.interfaceName))
            continue;
        // Returns at once, even past an earlier fallback or with a 169.254 address. If the default
        // route runs through tun0, that interface was already skipped above and the fallback
        // decides.
        if (!defaultRouteInterface.isEmpty() && address.interfaceName == defaultRouteInterface)
            return address.ipv4;
        if (fallback.isEmpty() && !address.ipv4.startsWith(QLatin1String("169.254.")))
            fallback = address.ipv4;
    }
    return fallback;
}

QString defaultRouteInterface(const QString& procNetRoute) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask …, the first line a
    // header. Destination, flags and mask are hexadecimal, the metric decimal.
    static const QRegularExpression kBlanks(QStringLiteral("\\s+"));
    const QLatin1String kAnyAddress("00000000");
    QString best;
    uint bestMetric = 0;
    const QStringList lines = procNetRoute.split(u'\n', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(kBlanks, Qt::SkipEmptyParts);
        if (fields.size() < 8 || fields[1] != kAnyAddress || fields[7] != kAnyAddress)
            continue;
        bool flagsOk = false;
        bool metricOk = false;
        const uint flags = fields[3].toUInt(&flagsOk, 16);
        const uint metric = fields[6].toUInt(&metricOk);
        if (!flagsOk || !metricOk || !(flags & RTF_UP))
            continue;
        // The empty test admits the first route whatever its metric, since bestMetric starts at 0.
        // With metrics 600, 100, 100 the second route wins, as a tie keeps the earlier one.
        if (best.isEmpty() || metric < bestMetric) {
            best = fields[0];
            bestMetric = metric;
        }
    }
    return best;
}

QString getPrimaryLanIPv4() {
    // thread-self, not self: the routes of the namespace this thread lives in, like getifaddrs.
    QFile routes(QStringLiteral("/proc/thread-self/net/route"));
    QString table;
    // If the file cannot be opened, the table stays empty, no interface is preferred and the first
    // usable address is taken.
    if (routes.open(QIODevice::ReadOnly))
        table = QString::fromLatin1(routes.readAll());
    return pickPrimaryLanIPv4(systemInterfaceAddresses(), defaultRouteInterface(table));
}

}  // namespace base
