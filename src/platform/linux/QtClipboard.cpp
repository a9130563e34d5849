/*
 * Reads and writes the clipboard's text through Qt and counts its change signals, so callers can
 * notice a new owner by comparing counts.
 */
#include "platform/linux/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform {

QtClipboard::QtClipboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this,
            [this](QClipboard::Mode mode) {
                // The primary selection signals here too, and merely marking text changes it.
                if (mode == QClipboard::Clipboard)
                    ++changes_;
            });
}

int64_t QtClipboard::changeCount() {
    return changes_;
}

std::optional<QString> QtClipboard::text() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    // Content without text, such as an image, gives no value rather than an empty string.
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setText(const QString& text) {
    // Qt signals the change of owner before these return.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (text.isEmpty())
        clipboard->clear(QClipboard::Clipboard);
    else
        clipboard->setText(text, QClipboard::Clipboard);
}

}  // namespace platform
