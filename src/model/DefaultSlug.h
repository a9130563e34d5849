#pragma once

#include <QString>

namespace model {

// The device slug proposed for a display name: lower-case ASCII letters and digits, every
// other run of characters one "-", no "-" at either end, at most 20 characters; a result
// shorter than 2 characters becomes "mac-" and three random digits.
QString defaultSlug(const QString& name);

// Whether `slug` is one that defaultSlug() can return: 2 … 20 lower-case ASCII letters, digits
// and single dashes, beginning with a letter or digit and ending with one unless it is 20
// characters long. Slugs that other machines announce must pass before they name a tunnel or
// reach a command line.
bool isValidSlug(const QString& slug);

}  // namespace model
