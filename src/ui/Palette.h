#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

namespace ui {

// The design's colours, in sRGB; views take every colour from here.
class Palette final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The system window background behind the main window's frame.
    Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)
    // The background of a card or another control group.
    Q_PROPERTY(QColor controlBackground READ controlBackground CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor separator READ separator CONSTANT)

public:
    QColor windowBackground() const { return QColor(0xEC, 0xEC, 0xEC); }
    QColor controlBackground() const { return QColor(0xFF, 0xFF, 0xFF); }
    QColor text() const { return QColor(0x1D, 0x1D, 0x1F); }
    QColor secondary() const { return QColor(0x6E, 0x6E, 0x73); }
    QColor tertiary() const { return QColor(0xAE, 0xAE, 0xB2); }
    QColor accent() const { return QColor(0x00, 0x7A, 0xFF); }
    QColor separator() const { return QColor(0xD1, 0xD1, 0xD6); }

    // A named colour of the views' rules (green, teal, cyan, orange, red, grey, blue,
    // secondary, accent, and white65 and white75 for white at that opacity); the text colour
    // for a name it does not know.
    Q_INVOKABLE QColor named(const QString& name) const {
        if (name == QLatin1String("green"))
            return QColor(0x28, 0xA7, 0x45);
        if (name == QLatin1String("teal"))
            return QColor(0x30, 0xB0, 0xC7);
        if (name == QLatin1String("blue"))
            return QColor(0x00, 0x7A, 0xFF);
        if (name == QLatin1String("cyan"))
            return QColor(0x32, 0xAD, 0xE6);
        if (name == QLatin1String("orange"))
            return QColor(0xFF, 0x95, 0x00);
        if (name == QLatin1String("red"))
            return QColor(0xFF, 0x3B, 0x30);
        if (name == QLatin1String("grey"))
            return QColor(0x8E, 0x8E, 0x93);
        if (name == QLatin1String("white65"))
            return QColor::fromRgbF(1, 1, 1, 0.65f);
        if (name == QLatin1String("white75"))
            return QColor::fromRgbF(1, 1, 1, 0.75f);
        if (name == QLatin1String("secondary"))
            return secondary();
        if (name == QLatin1String("accent"))
            return accent();
        return text();
    }
};

}  // namespace ui
