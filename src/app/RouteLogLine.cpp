/*
 * Formats a resolved route as one log line and builds the error route that callers receive once
 * the manager is gone.
 */
#include "app/RouteLogLine.h"

namespace app {

QString routeLogLine(const QString& kind, model::StreamTransportMode mode,
                     const network::ResolvedStreamRoute& route) {
    QString detail;
    if (route.wsURL) {
        // The ticket rides in the query; a user's password would ride in the user part.
        detail = route.wsURL->toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo |
                                       QUrl::RemoveQuery | QUrl::RemoveFragment);
    } else {
        detail = route.errorMessage.value_or(QStringLiteral("unavailable"));
    }
    // The route from deallocatedRoute has no URL, so its line ends in "-> Err]: Manager
    // deallocated".
    return kind + QStringLiteral(" [") + model::shortName(mode) + QStringLiteral(" -> ") +
           route.routeLabel + QStringLiteral("]: ") + detail;
}

network::ResolvedStreamRoute deallocatedRoute() {
    network::ResolvedStreamRoute route;
    route.routeLabel = QStringLiteral("Err");
    route.errorMessage = QStringLiteral("Manager deallocated");
    return route;
}

}  // namespace app
