#pragma once

#include <QString>

namespace model {

// A failed operation as the user is told of it: the area it belongs to ("QuorRemote" for the
// application core), a number and a message in the user's language.
struct AppError {
    QString domain;
    int code = 0;
    QString message;

    bool operator==(const AppError&) const = default;
};

}  // namespace model
