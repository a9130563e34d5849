/*
 * Finds this machine's mesh address among its network interfaces and shortens IPv4 texts to a
 * prefix. getMeshIPv4() walks the interfaces once: a strong match returns at once, a weaker one is
 * held back until the walk ends.
 */
#include "network/LocalAddresses.h"

#include <QStringList>

namespace network {

namespace {

bool isMeshInterface(const QString& name) {
    static const char* const kPrefixes[] = {"tun", "wg", "tailscale", "zt"};
    for (const char* prefix : kPrefixes)
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

bool isCarrierGradeNat(const QString& ipv4) {
    QList<int> parts;
    for (const QString& field : ipv4.split(u'.', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = field.toInt(&ok);
        if (ok)
            parts.append(value);
    }
    return parts.size() == 4 && parts[0] == 100 && parts[1] >= 64 && parts[1] <= 127;
}

// Link-local, benchmark (198.18.) and loopback addresses never start with these, so a mesh
// interface carrying only such an address yields nothing.
bool isPrivateMeshRange(const QString& ipv4) {
    return ipv4.startsWith(QLatin1String("10.")) || ipv4.startsWith(QLatin1String("172.")) ||
           ipv4.startsWith(QLatin1String("100."));
}

}  // namespace

QString lanPrefix24(const QString& ipv4) {
    return ipv4.split(u'.', Qt::SkipEmptyParts).mid(0, 3).join(u'.');
}

QString getMeshIPv4(
    const QString& customOverride,
    const std::function<std::vector<base::InterfaceAddress>()>& interfaceAddresses) {
    const QString override = customOverride.trimmed();
    if (!override.isEmpty())
        return override;
    QString remembered;
    for (const base::InterfaceAddress& address : interfaceAddresses()) {
        if (!address.upAndRunning || address.loopback)
            continue;
        if (address.ipv4.startsWith(QLatin1String("10.126.")) || isCarrierGradeNat(address.ipv4))
            return address.ipv4;
        if (remembered.isEmpty() && isMeshInterface(address.interfaceName) &&
            isPrivateMeshRange(address.ipv4))
            remembered = address.ipv4;
    }
    return remembered;
}

}  // namespace network
