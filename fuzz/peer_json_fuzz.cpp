// What a mesh peer or a team machine on the network tells discovery, fed arbitrary bytes: the
// mesh node's route list and the body of a peer's "/info" answer. Neither may crash, and neither
// may keep a slug, a user name or an address that could not have come from a machine of the team.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QRegularExpression>

#include "model/DefaultSlug.h"
#include "network/BuiltInEasyTierManager.h"
#include "network/PeerDiscovery.h"

namespace {

bool isIPv4(const QString& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

void requireSafe(const network::DiscoveredInfoResult& result, const QString& fallbackLanIp) {
    static const QRegularExpression userName(QStringLiteral("^[A-Za-z_][A-Za-z0-9._-]{0,31}$"));
    if ((!result.sshUser.isEmpty() && !userName.match(result.sshUser).hasMatch()) ||
        (result.lanIp != fallbackLanIp && !isIPv4(result.lanIp)) ||
        (result.meshIp && !isIPv4(*result.meshIp)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    for (const auto& peer : network::BuiltInEasyTierManager::parseRoutes(bytes)) {
        if (!model::isValidSlug(peer.slug) || !peer.virtualIP.startsWith(QLatin1String("10.144.")))
            std::abort();
    }

    if (const auto metadata = network::parseInfoBody(bytes)) {
        const network::DiscoveredLanPeer peer{QStringLiteral("studio"), QStringLiteral("Studio"),
                                              QStringLiteral("192.168.1.20"), 6088};
        requireSafe(network::lanInfoResult(peer, *metadata), peer.lanIp);
        requireSafe(network::meshInfoResult(peer.slug, *metadata), QString());
    }
    return 0;
}
