#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "base/L10n.h"

namespace ui {

// The language switch as the views read it: `L10n.isChinese ? "中文" : "English"`.
class Language final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(L10n)
    QML_SINGLETON
    Q_PROPERTY(bool isChinese READ isChinese CONSTANT)

public:
    bool isChinese() const { return base::L10n::isChinese(); }
};

}  // namespace ui
