#pragma once

#include <QString>

namespace viewer {

// `value` with `decimals` digits after the point, as printf's "%.Nf" writes it in the C locale
// whatever the user's locale: a point for the decimal mark and exact ties rounded to even.
QString cLocaleFixed(double value, int decimals);

}  // namespace viewer
