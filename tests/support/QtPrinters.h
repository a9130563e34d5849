/*
 * GoogleTest finds these PrintTo overloads by argument-dependent lookup, so they stand in the
 * global namespace, as the Qt types do.
 */
#pragma once

// Lets test failures show Qt values as text.

#include <ostream>

#include <QByteArray>
#include <QRect>
#include <QString>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// The size counts the whole array, even where the text stops at 200 bytes.
inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << "bytes(" << b.size() << ") \"" << b.left(200).toStdString() << '"';
}
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
