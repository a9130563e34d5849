#pragma once

#include <QObject>

#include "platform/Clipboard.h"

namespace platform {

// The X clipboard (the CLIPBOARD selection) through Qt's, which needs a QGuiApplication on the
// xcb platform. Qt tells of every change of owner, this process's own writes included (before
// they return), so the count of those signals is the change count.
class QtClipboard final : public QObject, public Clipboard {
public:
    QtClipboard();

    int64_t changeCount() override;
    std::optional<QString> text() override;
    void setText(const QString& text) override;

private:
    int64_t changes_ = 0;
};

}  // namespace platform
