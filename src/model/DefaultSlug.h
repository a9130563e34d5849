#pragma once

#include <QString>

namespace model {

// The device slug proposed for a display name: lower-case ASCII letters and digits, every
// other run of characters one "-", no "-" at either end, at most 20 characters; a result
// shorter than 2 characters becomes "mac-" and three random digits.
QString defaultSlug(const QString& name);

}  // namespace model
