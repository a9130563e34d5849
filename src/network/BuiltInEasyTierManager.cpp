#include "network/BuiltInEasyTierManager.h"

#include "base/Crypto.h"

namespace network {

namespace {

// The derivations' fixed labels, the same in every copy of the application: a machine that
// used others would find no peer.
constexpr char kAddressLabel[] = "quorix.mesh.address.v1:";
constexpr char kNetworkLabel[] = "quorix.mesh.network.v1:";
constexpr char kSecretLabel[] = "quorix.mesh.secret.v1:";

base::Sha256Digest digestOf(const char* label, const QString& text) {
    QByteArray bytes(label);
    bytes += text.toUtf8();
    return base::sha256({reinterpret_cast<const uint8_t*>(bytes.constData()),
                         static_cast<std::size_t>(bytes.size())});
}

QString hexPrefix(const base::Sha256Digest& digest, int digits) {
    return QString::fromLatin1(
               QByteArray(reinterpret_cast<const char*>(digest.data()), digest.size()).toHex())
        .left(digits);
}

QString addressWith(const char* prefix, const QString& slug) {
    const auto [a, b] = BuiltInEasyTierManager::octets(slug);
    return QString::fromLatin1(prefix) + QString::number(a) + QLatin1Char('.') + QString::number(b);
}

}  // namespace

std::pair<int, int> BuiltInEasyTierManager::octets(const QString& slug) {
    const base::Sha256Digest digest = digestOf(kAddressLabel, slug.trimmed().toLower());
    return {1 + digest[0] % 250, 1 + digest[1] % 250};
}

QString BuiltInEasyTierManager::mappedProxyIP(const QString& slug) {
    return addressWith("10.145.", slug);
}

QString BuiltInEasyTierManager::nodeIP(const QString& slug) {
    return addressWith("10.144.", slug);
}

QString BuiltInEasyTierManager::networkHash(const QString& passphrase) {
    return hexPrefix(digestOf(kNetworkLabel, passphrase), 12);
}

BuiltInEasyTierManager::NetworkCredentials BuiltInEasyTierManager::networkCredentials(
    const QString& passphrase) {
    return {QStringLiteral("quorix-") + networkHash(passphrase),
            hexPrefix(digestOf(kSecretLabel, passphrase), 24)};
}

QList<BuiltInEasyTierManager::DiscoveredPeer> BuiltInEasyTierManager::discoverPeers(
    const QString&) {
    return {};  // placeholder until the node manager lands
}

}  // namespace network
