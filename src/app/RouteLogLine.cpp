#include "app/RouteLogLine.h"

namespace app {

QString routeLogLine(const QString& kind, model::StreamTransportMode mode,
                     const network::ResolvedStreamRoute& route) {
    QString detail;
    if (route.wsURL) {
        detail = route.wsURL->toString(QUrl::FullyEncoded);
        if (const qsizetype query = detail.indexOf(QLatin1Char('?')); query >= 0)
            detail.truncate(query);
    } else {
        detail = route.errorMessage.value_or(QStringLiteral("unavailable"));
    }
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
