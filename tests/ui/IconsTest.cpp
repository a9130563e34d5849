/*
 * Checks that ui::Icons has a glyph for the symbol names the app asks for. One test gathers the
 * names written as literals in the QML and C++ files under SOURCE_DIR. The other covers names that
 * symbolName works out from a remote entry at run time, which a search for literals at the call
 * sites cannot see.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "QtPrinters.h"
#include "files/FileTransferUtils.h"
#include "ui/Icons.h"

namespace {

// Every symbol the sources name: Icons.glyph("…") and a symbol button's `symbol: "…"` in the
// views, Icons::symbolIcon(…) in C++.
QSet<QString> symbolsUsedInSources() {
    // Group 1 of each pattern is the bare name. Only a quoted literal matches, so a name passed as
    // a variable or expression is not collected.
    const QRegularExpression qml(QString::fromLatin1(R"re(Icons\.glyph\(\s*"([^"]+)"\s*\))re"));
    // The word boundary keeps out properties whose names merely end in "symbol".
    const QRegularExpression property(QString::fromLatin1(R"re(\bsymbol:\s*"([^"]+)")re"));
    const QRegularExpression cpp(
        QString::fromLatin1(R"re(symbolIcon\(\s*QStringLiteral\(\s*"([^"]+)"\s*\)\s*\))re"));
    QSet<QString> symbols;
    QDirIterator files(QStringLiteral(SOURCE_DIR),
                       {QStringLiteral("*.qml"), QStringLiteral("*.cpp")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        // Skipping an unreadable file would shrink the set and let a missing glyph pass unnoticed,
        // so the scan stops the test instead.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + path.toStdString());
        const QString text = QString::fromUtf8(file.readAll());
        for (const QRegularExpression* pattern : {&qml, &property, &cpp}) {
            for (const QRegularExpressionMatch& match : pattern->globalMatch(text))
                symbols.insert(match.captured(1));
        }
    }
    return symbols;
}

TEST(Icons, EverySymbolTheSourcesUseHasAGlyph) {
    const QSet<QString> used = symbolsUsedInSources();
    // The tray's own symbol: the scan finds what it is meant to find.
    ASSERT_TRUE(used.contains(QStringLiteral("rectangle.connected.to.line.below")));
    for (const QString& symbol : used)
        EXPECT_TRUE(ui::Icons::glyphFor(symbol)) << symbol.toStdString() << " has no glyph";
}

// What the remote browser draws its entries with, one entry of each kind.
TEST(Icons, EveryRemoteEntrySymbolHasAGlyph) {
    // The flag is the entry's isDir: "Editor.app" and "Folder" are both directories but differ in
    // suffix, and "Makefile" has no suffix at all.
    for (const auto& [name, isDir] :
         std::initializer_list<std::pair<const char*, bool>>{{"Editor.app", true},
                                                             {"Folder", true},
                                                             {"a.png", false},
                                                             {"a.mov", false},
                                                             {"a.mp3", false},
                                                             {"a.zip", false},
                                                             {"a.pdf", false},
                                                             {"a.cpp", false},
                                                             {"a.md", false},
                                                             {"Makefile", false}}) {
        files::RemoteFileEntry entry;
        entry.name = QString::fromLatin1(name);
        entry.isDir = isDir;
        const QString symbol = files::FileTransferUtils::symbolName(entry);
        EXPECT_TRUE(ui::Icons::glyphFor(symbol)) << symbol.toStdString() << " has no glyph";
    }
}

}  // namespace
