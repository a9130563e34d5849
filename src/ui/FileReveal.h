#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace ui {

// A finished download shown in the desktop's file manager, as the queue's folder button asks.
class FileReveal final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // The file selected in a file-manager window, else its folder opened by xdg-open; nothing
    // for an empty path.
    Q_INVOKABLE void reveal(const QString& localPath);

    // The bus whose file manager is asked; empty for the session bus.
    static void setBusAddressForTesting(const QString& address);
};

}  // namespace ui
