#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>

#include "QtPrinters.h"
#include "files/TransferQueueRules.h"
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

// What the transfer queue and the toast draw, from their rules and their views, is in the table.
TEST(IconFont, NamesEverySymbolOfTheTransferViews) {
    using namespace files::transferQueue;
    files::FileTransferItem done;
    done.state = files::FileTransferState::done;
    const QString symbols[] = {
        directionSymbol(files::FileTransferDirection::upload),
        directionSymbol(files::FileTransferDirection::download),
        rowStatus(done).symbol,
        toastStatus(done).symbol,
        // Named by the views themselves.
        "arrow.up.arrow.down",
        "arrow.up.arrow.down.circle.fill",
        "arrow.up.doc.fill",
        "folder",
        "xmark",
        "xmark.circle.fill",
    };
    for (const QString& symbol : symbols)
        EXPECT_TRUE(ui::Icons::glyphFor(symbol).has_value()) << symbol.toStdString();
}

}  // namespace
