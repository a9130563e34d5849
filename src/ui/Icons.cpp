#include "ui/Icons.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include <array>
#include <utility>

namespace ui {

namespace {

// Design symbol name → Material Icons code point.
constexpr std::array<std::pair<const char*, char16_t>, 1> kGlyphs{{
    {"rectangle.connected.to.line.below", 0xeb2f},  // lan
}};

}  // namespace

std::optional<QChar> Icons::glyphFor(const QString& symbol) {
    for (const auto& [name, codePoint] : kGlyphs) {
        if (symbol == QLatin1String(name))
            return QChar(codePoint);
    }
    return std::nullopt;
}

QStringList Icons::symbolNames() {
    QStringList names;
    for (const auto& [name, codePoint] : kGlyphs)
        names << QString::fromLatin1(name);
    return names;
}

QString Icons::glyph(const QString& symbol) const {
    const std::optional<QChar> found = glyphFor(symbol);
    return found ? QString(*found) : QString();
}

QIcon Icons::symbolIcon(const QString& symbol) {
    const std::optional<QChar> found = glyphFor(symbol);
    if (!found)
        return {};
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QFont font(family());
        font.setPixelSize(size);
        painter.setFont(font);
        // Trays sit on dark and light panels alike; a light glyph with a dark edge shows on both.
        painter.setPen(QColor(0x30, 0x30, 0x30));
        painter.drawText(QRect(1, 1, size, size), Qt::AlignCenter, QString(*found));
        painter.setPen(QColor(0xF5, 0xF5, 0xF5));
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString(*found));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace ui
