#include "model/CloudflareBootstrap.h"

#include <stdexcept>

#include <QNetworkProxy>

namespace model::CloudflareBootstrap {

std::unique_ptr<NetworkSession> makeSession(std::optional<int> proxyPort, bool bypassSystemProxy) {
    NetworkSessionConfiguration configuration;
    if (proxyPort) {
        if (*proxyPort < 1 || *proxyPort > 65535)
            throw std::invalid_argument("makeSession: the proxy port must be within 1...65535");
        configuration.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                            static_cast<quint16>(*proxyPort));
    } else if (bypassSystemProxy) {
        configuration.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return std::make_unique<NetworkSession>(std::move(configuration));
}

}  // namespace model::CloudflareBootstrap
