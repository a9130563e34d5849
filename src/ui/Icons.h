#pragma once

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

namespace ui {

// The one table from the design's symbol names to glyphs of the Material Icons font, which
// every view draws its symbols with (no images for icons).
class Icons final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

public:
    static QString family() { return QStringLiteral("Material Icons"); }
    QString fontFamily() const { return family(); }

    // The glyph of a symbol as text; empty for a symbol the table does not have.
    Q_INVOKABLE QString glyph(const QString& symbol) const;

    static std::optional<QChar> glyphFor(const QString& symbol);
    static QStringList symbolNames();
    // The symbol drawn in its font for the tray, at the usual tray sizes; a null icon when the
    // table has no such symbol.
    static QIcon symbolIcon(const QString& symbol);
};

}  // namespace ui
