#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

namespace ui {

// The design's colours, in sRGB; views take every colour from here.
class Palette final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The system window background behind the main window's frame.
    Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)

public:
    QColor windowBackground() const { return QColor(0xEC, 0xEC, 0xEC); }
};

}  // namespace ui
