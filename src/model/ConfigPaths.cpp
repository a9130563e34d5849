/*
 * Roots the configuration paths at one home folder, by default the current user's.
 */
#include "model/ConfigPaths.h"

#include <QDir>

namespace model {

ConfigPaths::ConfigPaths(QString homeDir) : home_(std::move(homeDir)) {}

ConfigPaths ConfigPaths::forCurrentUser() {
    return ConfigPaths(QDir::homePath());
}

}  // namespace model
