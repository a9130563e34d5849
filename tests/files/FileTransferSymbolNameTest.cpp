/*
 * Runs a table of names through symbolName, once per row, with each entry marked as a folder or a
 * file. The folder flag is decided first: photos.png as a folder gets the folder symbol, and
 * Editor.app as a file gets the plain document.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "files/FileTransferUtils.h"

namespace files {
namespace {

// Only the part after the last dot counts: backup.tar.gz is judged by gz, and movie.mp4.part by
// part, which is unknown and falls back to doc. A missing or empty extension falls back the same
// way.
TEST(FileTransferSymbolNameTest, FoldersBundlesAndTheLastLowerCasedExtensionPickTheSymbol) {
    const struct {
        const char* name;
        bool isDir;
        const char* symbol;
    } cases[] = {
        {"Editor.app", true, "app.badge.fill"},
        // The bundle suffix is case-sensitive; a file's extension is not.
        {"Tools.APP", true, "folder.fill"},
        {"photos.png", true, "folder.fill"},
        {"Editor.app", false, "doc"},
        {"IMG_1.JPG", false, "photo"},
        {"icon.svg", false, "photo"},
        {"clip.M4V", false, "film"},
        {"voice.flac", false, "waveform"},
        {"backup.tar.gz", false, "archivebox"},
        {"setup.7z", false, "archivebox"},
        {"manual.pdf", false, "doc.richtext"},
        {"main.cpp", false, "chevron.left.forwardslash.chevron.right"},
        {"config.yml", false, "chevron.left.forwardslash.chevron.right"},
        {"notes.md", false, "doc.text"},
        {"server.log", false, "doc.text"},
        {"Makefile", false, "doc"},
        {"trailing.", false, "doc"},
        {"movie.mp4.part", false, "doc"},
    };
    for (const auto& c : cases) {
        RemoteFileEntry entry;
        entry.name = QString::fromUtf8(c.name);
        entry.path = QStringLiteral("/remote/") + entry.name;
        entry.isDir = c.isDir;
        EXPECT_EQ(FileTransferUtils::symbolName(entry), QString::fromLatin1(c.symbol))
            << c.name << (c.isDir ? " (folder)" : "");
    }
}

}  // namespace
}  // namespace files
