#pragma once

#include <QByteArray>

namespace update {

// The PEM public keys this build trusts for new bundles; empty when it was built without any.
QByteArray builtInUpdateKeys();

}  // namespace update
