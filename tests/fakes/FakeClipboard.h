#pragma once

#include <optional>

#include "platform/Clipboard.h"

// A clipboard in memory; the test changes it as another program would.
class FakeClipboard final : public platform::Clipboard {
public:
    // Another program puts text on the clipboard.
    void copyElsewhere(const QString& text) {
        text_ = text;
        ++changes_;
    }
    std::optional<QString> contents() const { return text_; }
    int writes() const { return writes_; }

    int64_t changeCount() override { return changes_; }
    std::optional<QString> text() override { return text_; }
    void setText(const QString& text) override {
        text_ = text.isEmpty() ? std::nullopt : std::optional(text);
        ++changes_;
        ++writes_;
    }

private:
    std::optional<QString> text_;
    int64_t changes_ = 0;
    int writes_ = 0;
};
