#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>

#include "QtPrinters.h"
#include "ui/Icons.h"

namespace {

// The table's code points are drawn with the installed symbol font, not a fallback's boxes.
TEST(IconFont, HasEveryGlyphOfTheTable) {
    const QFont font(ui::Icons::family());
    ASSERT_EQ(QFontInfo(font).family(), ui::Icons::family()) << "the symbol font is not installed";
    const QFontMetrics metrics(font);
    for (const QString& symbol : ui::Icons::symbolNames()) {
        const QChar glyph = *ui::Icons::glyphFor(symbol);
        EXPECT_TRUE(metrics.inFont(glyph)) << symbol.toStdString();
    }
}

}  // namespace
