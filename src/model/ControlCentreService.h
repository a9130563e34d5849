#pragma once

#include <QByteArray>

namespace model {

// The control centre's Workers module ("worker.js"), as the deployment uploads it.
QByteArray controlCentreServiceScript();

}  // namespace model
