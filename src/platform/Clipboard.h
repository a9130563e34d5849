#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace platform {

// The desktop's general clipboard, plain text only. Every call belongs on the main thread.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Grows by at least one whenever the clipboard's contents change, by this process or
    // another; the writes of setText() included, before it returns.
    virtual int64_t changeCount() = 0;
    // None when the clipboard holds no text.
    virtual std::optional<QString> text() = 0;
    // Replaces the contents with the text; an empty text clears the clipboard.
    virtual void setText(const QString& text) = 0;
};

}  // namespace platform
