#pragma once

#include <QString>

#include "model/StreamTransportMode.h"
#include "network/ResolvedStreamRoute.h"

namespace app {

// The device-log line of a resolved route: `kind` ("Stream route", "File route"), the mode, the
// route's label and its URL without the query, which carries the ticket; without a URL, the
// route's error, or "unavailable".
QString routeLogLine(const QString& kind, model::StreamTransportMode mode,
                     const network::ResolvedStreamRoute& route);

// What a route resolver answers once the application state has gone.
network::ResolvedStreamRoute deallocatedRoute();

}  // namespace app
