/*
 * Exercises the helpers that clean names, find free ones, move files into place, and pack and
 * unpack folders, all on real temporary folders. Input archives are mostly written by Python's
 * zipfile, which can build entries that packing a folder would not give, and packed archives are
 * read back by other tools. The archive tests share a fixture that runs each of them in two
 * locales with a fresh destination and a folder beside it that must stay untouched. Steps that
 * restrict the process run in a forked child, whose exit code tells which check failed.
 */
#include "files/FileTransferUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <set>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtPrinters.h"

namespace files {
namespace {

using namespace FileTransferUtils;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// True only when the whole of data was taken. Empty data makes an empty file and counts as
// success, since 0 bytes written equals the size 0.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A file that cannot be opened gives a marker text instead of an empty array, so a failed read
// cannot pass for an empty file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Hidden and system entries are included, so that dot folders, FIFOs and broken links left behind
// show up in the comparisons.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// lstat looks at a link itself and not at its target. The type bits stay in the result, so callers
// mask with 07777 for permissions or use the S_IS macros; a missing path gives 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode;
}

// umask() can report the mask only by changing it, so it is read from /proc instead. The value is
// octal and follows the six characters of "Umask:"; without such a line the common 022 is assumed.
mode_t processUmask() {
    for (const QByteArray& line : readFile(QStringLiteral("/proc/self/status")).split('\n'))
        if (line.startsWith("Umask:"))
            return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
    return 022;
}

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Waits up to 60 seconds. A crashed program gives -1, a value that no normal exit code can have.
ProcessResult runProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Writes a zip with Python's zipfile: one entry per object of `entries`, each with "name",
// optional "data" and optional Unix "mode" (type bits included).
void makeZip(const QString& path, const QJsonArray& entries) {
    // A zip keeps the Unix mode in the upper 16 bits of the external attributes, hence the shift.
    // An entry with "attributes" sets the raw value instead, and "system" replaces the default 3,
    // which is Unix. Warnings are silenced because zipfile warns about repeated names, which some
    // tests need.
    static const char* script = R"(
import json, sys, warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for e in json.loads(sys.argv[2]):
        info = zipfile.ZipInfo(e['name'])
        info.create_system = e.get('system', 3)
        info.external_attr = e['attributes'] if 'attributes' in e else e.get('mode', 0o100644) << 16
        z.writestr(info, e.get('data', '').encode())
)";
    const ProcessResult made = runProgram(QStringLiteral("/usr/bin/python3"),
                                          {QStringLiteral("-c"), QString::fromLatin1(script), path,
                                           QString::fromUtf8(QJsonDocument(entries).toJson())});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
}

QJsonObject entry(const QString& name, const QString& data = {}, int mode = 0100644) {
    return {{"name", name}, {"data", data}, {"mode", mode}};
}

// Runs each archive test once in a UTF-8 locale and once in the C locale, where libarchive
// could not convert a single non-ASCII name unless it is given a UTF-8 locale of its own.
class ArchiveTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The returned pointer may be invalid after the next setlocale call, so the name is copied
        // into a string before the locale is changed.
        previous_ = std::setlocale(LC_ALL, nullptr);
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr);
        ASSERT_TRUE(root_.isValid());
        dest_ = root_.filePath(QStringLiteral("dest"));
        outside_ = root_.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(dest_));
        ASSERT_TRUE(QDir().mkpath(outside_));
    }
    void TearDown() override {
        std::setlocale(LC_ALL, previous_.c_str());
        // Read-only folders and names that are not UTF-8 would keep QTemporaryDir from
        // removing the tree.
        runProgram(QStringLiteral("chmod"),
                   {QStringLiteral("-R"), QStringLiteral("u+rwX"), root_.path()});
        runProgram(QStringLiteral("rm"),
                   {QStringLiteral("-rf"), QStringLiteral("--"), root_.path()});
    }

    QString path(const QString& name) const { return root_.filePath(name); }
    // A folder that any user may write to.
    QString sharedFolder();

    // No extraction folder of any unpack stays behind, whatever its outcome.
    void expectNoWorkFolderLeft() const {
        for (const QString& name : entriesOf(dest_))
            EXPECT_FALSE(name.startsWith(QStringLiteral(".quorix-unzip-"))) << name.toStdString();
    }

    // A folder with files, a subfolder, an empty folder, a non-ASCII name, an executable, two
    // links (one pointing out of the folder) and a FIFO.
    QString makePhotos() {
        const QString photos = path(QStringLiteral("src/Photos"));
        EXPECT_TRUE(QDir().mkpath(photos + "/sub"));
        EXPECT_TRUE(QDir().mkpath(photos + "/empty"));
        EXPECT_TRUE(writeFile(photos + "/a.txt", "alpha"));
        EXPECT_TRUE(writeFile(photos + "/run.sh", "#!/bin/sh\n"));
        ::chmod(QFile::encodeName(photos + "/run.sh").constData(), 0755);
        EXPECT_TRUE(writeFile(photos + "/sub/big.bin", bigData()));
        EXPECT_TRUE(writeFile(photos + QStringLiteral("/Ünïcødé 写真.txt"), "unicode"));
        EXPECT_TRUE(writeFile(path(QStringLiteral("secret.txt")), "secret"));
        // One link is relative and stays inside the folder, the other is absolute and leads out of
        // it. Both must travel as links, without their targets being read.
        EXPECT_EQ(::symlink("a.txt", QFile::encodeName(photos + "/link").constData()), 0);
        EXPECT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("secret.txt"))).constData(),
                            QFile::encodeName(photos + "/outside").constData()),
                  0);
        EXPECT_EQ(::mkfifo(QFile::encodeName(photos + "/pipe").constData(), 0644), 0);
        return photos;
    }

    // The multiplication wraps at 32 bits and the top byte is kept, so byte 0 is 0x00 and byte 1
    // is 0x9E. The same 300000 bytes come out on each call, so a test can compare an extracted
    // file without keeping a copy.
    static QByteArray bigData() {
        QByteArray data;
        for (int i = 0; i < 300000; ++i)
            data.append(char((uint32_t(i) * 2654435761u) >> 24));
        return data;
    }

    QTemporaryDir root_;
    QString dest_;
    QString outside_;

private:
    std::string previous_;
};

INSTANTIATE_TEST_SUITE_P(Locales, ArchiveTest, ::testing::Values("C.UTF-8", "C"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "C.UTF-8" cannot serve as a name itself.
                             return std::string(info.param) == "C" ? "CLocale" : "Utf8Locale";
                         });

// The ends are trimmed of spaces and control characters first, which is why " .. " still ends as
// "_..". Separators become underscores, and just the two names "." and ".." get a prefix: "..."
// stays as it is. A name with nothing left becomes "file".
TEST(SanitizeFileName, MakesOneSafePathComponent) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("  a/b\\c  "), QStringLiteral("a_b_c")},
        {QStringLiteral("."), QStringLiteral("_.")},
        {QStringLiteral(".."), QStringLiteral("_..")},
        {QStringLiteral(" .. "), QStringLiteral("_..")},
        {QStringLiteral("..."), QStringLiteral("...")},
        {QStringLiteral("   "), QStringLiteral("file")},
        {QString(3, QChar(u'\0')), QStringLiteral("file")},
        {QString::fromUtf16(u"\0.\0", 3), QStringLiteral("_.")},
        {QStringLiteral("\n.hidden:1 é\t"), QStringLiteral(".hidden:1 é")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral(".._.._etc_passwd")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.in.toStdString();
}

// The number goes before the last extension, so archive.tar.gz gives archive.tar (1).gz, and the
// leading dot of .bashrc does not start an extension. The preferred name is cleaned first: a/b is
// looked up as a_b, and an empty name as file.
TEST(UniqueURL, PicksTheFirstFreeNameBeforeTheExtension) {
    const struct {
        QStringList existing;
        QString preferred;
        QString expected;
    } cases[] = {
        {{}, QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{"Makefile"}, "Makefile", "Makefile (1)"},
        {{".bashrc"}, ".bashrc", ".bashrc (1)"},
        {{"file"}, "", "file (1)"},
        {{}, "", "file"},
        {{"a_b"}, "a/b", "a_b (1)"},
        {{"dangling"}, "dangling", "dangling (1)"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        for (const QString& name : c.existing) {
            // A link whose target is missing counts as taken, although a plain existence check,
            // which follows links, would call the name free.
            if (name == QLatin1String("dangling"))
                ::symlink("nowhere", QFile::encodeName(dir.filePath(name)).constData());
            else
                writeFile(dir.filePath(name), {});
        }
        EXPECT_EQ(uniqueURL(dir.path(), c.preferred), dir.filePath(c.expected))
            << c.preferred.toStdString();
    }
}

TEST(UniqueURL, AfterTenThousandTakenNamesGivesAnUntestedUuidName) {
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("n.txt")), {}));
    // Together with n.txt this takes 9999 names, up to n (9998).txt, so 9999 is the last number
    // tried. Once that is taken too, the name gets six random hex digits, which can be matched
    // only by pattern.
    for (int i = 1; i < 9999; ++i)
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("n (%1).txt").arg(i)), {}));
    EXPECT_EQ(uniqueURL(dir.path(), QStringLiteral("n.txt")),
              dir.filePath(QStringLiteral("n (9999).txt")));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("n (9999).txt")), {}));
    const QString name = QFileInfo(uniqueURL(dir.path(), QStringLiteral("n.txt"))).fileName();
    EXPECT_THAT(name.toStdString(), ::testing::MatchesRegex("n-[0-9A-F]{6}\\.txt"));
}

TEST(MoveToFreeName, NeverReplacesWhatIsThere) {
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("dest"));
    ASSERT_TRUE(QDir().mkpath(dest));
    ASSERT_TRUE(writeFile(dest + "/report.pdf", "old"));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("new.part")), "new"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("folder"))));
    // An empty folder holds the second name because rename() would replace an empty folder with
    // another folder without an error. The file therefore has to go to (2) and the folder moved
    // after it to (3).
    ASSERT_TRUE(QDir().mkpath(dest + "/report (1).pdf"));

    const FileTransferPathResult file = moveToFreeName(dir.filePath(QStringLiteral("new.part")),
                                                       dest, QStringLiteral("report.pdf"));
    ASSERT_TRUE(file.ok()) << file.error->message.toStdString();
    EXPECT_EQ(file.path, dest + "/report (2).pdf");
    EXPECT_EQ(readFile(file.path), "new");
    EXPECT_EQ(readFile(dest + "/report.pdf"), "old");

    const FileTransferPathResult folder =
        moveToFreeName(dir.filePath(QStringLiteral("folder")), dest, QStringLiteral("report.pdf"));
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder.path, dest + "/report (3).pdf");
    EXPECT_TRUE(QFileInfo(folder.path).isDir());

    const FileTransferPathResult missing =
        moveToFreeName(dir.filePath(QStringLiteral("gone")), dest, QStringLiteral("x"));
    ASSERT_FALSE(missing.ok());
    // A failed move reports the system's errno, here for a source that does not exist.
    EXPECT_EQ(missing.error->code, ENOENT);
}

// Makes renameat2 fail with EINVAL in this process from now on, as on a file system that
// knows no RENAME_NOREPLACE; plain rename, link and unlink still work.
bool withoutRenameNoReplace() {
    // The filter loads the system call number and compares it. On renameat2 it goes on to the next
    // line and returns EINVAL; on any other call it skips one line and allows it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // A process without privileges may install a filter only after giving up new privileges.
    // Neither step can be undone, so call this in a child process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `check` in a child process and gives its exit code.
template <typename Check>
int inChild(Check&& check) {
    // The child leaves through _exit, so it runs no destructors or exit handlers: otherwise it
    // could remove the temporary folder its parent still uses. A failed fork or a child killed by
    // a signal gives -1. Exit codes hold 0 to 255, so checks must return small numbers.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(check());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_P(ArchiveTest, WithoutRenameNoReplaceMovesStillNeverReplace) {
    ASSERT_TRUE(writeFile(dest_ + "/report.pdf", "old"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("new.part")), "new"));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder"))));
    const QString zip = path(QStringLiteral("two.zip"));
    makeZip(zip, {entry("one.txt", "1"), entry("two.txt", "2")});
    const QString oneItemZip = path(QStringLiteral("one.zip"));
    makeZip(oneItemZip, {entry("report.pdf", "zipped")});

    // A failed EXPECT in the child would not reach the parent's test result, so each step returns
    // its own number instead. The steps build on each other: the moved file takes (1), the folder
    // (2) and the unpacked file (3), all beside the old report.pdf.
    const int result = inChild([&] {
        if (!withoutRenameNoReplace())
            return 10;
        if (moveToFreeName(path(QStringLiteral("new.part")), dest_, QStringLiteral("report.pdf"))
                .path != dest_ + "/report (1).pdf")
            return 11;
        if (moveToFreeName(path(QStringLiteral("folder")), dest_, QStringLiteral("report.pdf"))
                .path != dest_ + "/report (2).pdf")
            return 12;
        if (unzipArchive(zip, dest_, QStringLiteral("Both")).path != dest_ + "/Both")
            return 13;
        if (unzipArchive(oneItemZip, dest_, {}).path != dest_ + "/report (3).pdf")
            return 14;
        return 0;
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(readFile(dest_ + "/report.pdf"), "old");
    EXPECT_EQ(readFile(dest_ + "/report (1).pdf"), "new");
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("new.part"))));
    EXPECT_TRUE(QFileInfo(dest_ + "/report (2).pdf").isDir());
    EXPECT_THAT(entriesOf(dest_ + "/Both"),
                UnorderedElementsAreArray(QStringList{"one.txt", "two.txt"}));
    EXPECT_EQ(readFile(dest_ + "/report (3).pdf"), "zipped");
    expectNoWorkFolderLeft();
}

TEST_P(ArchiveTest, FolderComesBackUnderItsOwnNameThenTheNextFree) {
    const QString photos = makePhotos();
    const QString zip = path(QStringLiteral("photos.zip"));
    // zipDirectory returns an error or nothing, so an empty result is success. The archive is
    // readable by its owner alone, whatever the umask.
    const auto packed = zipDirectory(photos, zip);
    ASSERT_FALSE(packed) << packed->message.toStdString();
    EXPECT_EQ(modeOf(zip) & 07777, 0600u);

    // The archive has a single top folder, so its own name wins over the preferred one. Unpacking
    // again must not merge into the first result but take the next free name.
    const FileTransferPathResult first = unzipArchive(zip, dest_, QStringLiteral("ignored"));
    ASSERT_TRUE(first.ok()) << first.error->message.toStdString();
    EXPECT_EQ(first.path, dest_ + "/Photos");
    const FileTransferPathResult second = unzipArchive(zip, dest_, QString());
    ASSERT_TRUE(second.ok()) << second.error->message.toStdString();
    EXPECT_EQ(second.path, dest_ + "/Photos (1)");
    EXPECT_TRUE(QFileInfo::exists(zip));
    expectNoWorkFolderLeft();

    const QString got = first.path;
    // The FIFO is missing from this list on purpose: packing leaves it out and still succeeds.
    EXPECT_THAT(entriesOf(got), UnorderedElementsAreArray(
                                    QStringList{"a.txt", "run.sh", "sub", "empty", "link",
                                                "outside", QStringLiteral("Ünïcødé 写真.txt")}));
    EXPECT_EQ(readFile(got + "/a.txt"), "alpha");
    EXPECT_EQ(readFile(got + "/sub/big.bin"), bigData());
    EXPECT_EQ(readFile(got + QStringLiteral("/Ünïcødé 写真.txt")), "unicode");
    EXPECT_EQ(modeOf(got + "/run.sh") & 07777, 0755u & ~processUmask());
    EXPECT_TRUE(QFileInfo(got + "/empty").isDir());
    EXPECT_TRUE(S_ISLNK(modeOf(got + "/link")));
    // Qt gives the relative target as an absolute path, so the link must now point at the
    // extracted a.txt and not at the original.
    EXPECT_EQ(QFile::symLinkTarget(got + "/link"), got + "/a.txt");
    EXPECT_TRUE(S_ISLNK(modeOf(got + "/outside")));
    EXPECT_EQ(QFileInfo(got + "/outside").symLinkTarget(), path(QStringLiteral("secret.txt")));
}

TEST_P(ArchiveTest, ArchiveIsAStandardZipForOtherTools) {
    const QString zip = path(QStringLiteral("photos.zip"));
    ASSERT_FALSE(zipDirectory(makePhotos(), zip));

    const ProcessResult tested = runProgram(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    EXPECT_EQ(tested.exitCode, 0) << tested.out.toStdString() << tested.err.toStdString();
    const ProcessResult listed = runProgram(QStringLiteral("zipinfo"), {zip});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();

    // testzip() reads each entry and checks its checksum. The mode comes from the upper 16 bits of
    // the attributes, and flag 0x800 says that a name is UTF-8. Binary data is decoded with
    // replacements and cut to 64 characters so that it fits into the JSON.
    static const char* script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps({i.filename: {'mode': i.external_attr >> 16, 'utf8': bool(i.flag_bits & 0x800),
                               'system': i.create_system, 'method': i.compress_type,
                               'data': z.read(i).decode('utf-8', 'replace')[:64]}
                  for i in z.infolist()}))
)";
    const ProcessResult parsed =
        runProgram(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromLatin1(script), zip});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err.toStdString();
    const QJsonObject entries = QJsonDocument::fromJson(parsed.out).object();
    EXPECT_THAT(entries.keys(), UnorderedElementsAreArray(QStringList{
                                    "Photos/", "Photos/a.txt", "Photos/run.sh", "Photos/sub/",
                                    "Photos/sub/big.bin", "Photos/empty/", "Photos/link",
                                    "Photos/outside", QStringLiteral("Photos/Ünïcødé 写真.txt")}));
    const auto at = [&](const char* name) {
        return entries.value(QString::fromUtf8(name)).toObject();
    };
    EXPECT_TRUE(at("Photos/Ünïcødé 写真.txt")["utf8"].toBool());
    EXPECT_EQ(at("Photos/Ünïcødé 写真.txt")["data"].toString(), "unicode");
    EXPECT_EQ(at("Photos/sub/big.bin")["method"].toInt(), 8);  // deflate
    EXPECT_EQ(at("Photos/run.sh")["system"].toInt(), 3);       // Unix
    EXPECT_EQ(at("Photos/run.sh")["mode"].toInt() & 0777, 0755);
    EXPECT_TRUE(S_ISDIR(at("Photos/sub/")["mode"].toInt()));
    EXPECT_TRUE(S_ISLNK(at("Photos/link")["mode"].toInt()));
    // A link's target is stored as the data of its entry, both for the relative one and for the
    // absolute one.
    EXPECT_EQ(at("Photos/link")["data"].toString(), "a.txt");
    EXPECT_TRUE(S_ISLNK(at("Photos/outside")["mode"].toInt()));
    EXPECT_EQ(at("Photos/outside")["data"].toString(), path(QStringLiteral("secret.txt")));
}

// A single top item keeps its own name, and several go into a new folder with the preferred name,
// or "Folder" if there is none. __MACOSX does not count as an item, so only.txt beside it is still
// alone. An empty archive gives an empty folder.
TEST_P(ArchiveTest, TopLevelShapesGiveOneItemOrANewFolder) {
    const struct {
        const char* label;
        QJsonArray entries;
        QString preferredName;
        QString expected;
        QStringList children;
    } cases[] = {
        {"two files, a preferred name",
         {entry("one.txt", "1"), entry("two.txt", "2")},
         "Upload",
         "Upload",
         {"one.txt", "two.txt"}},
        {"two files, no preferred name",
         {entry("one.txt", "1"), entry("two.txt", "2")},
         "",
         "Folder",
         {"one.txt", "two.txt"}},
        {"one file beside __MACOSX",
         {entry("only.txt", "x"), entry("__MACOSX/._only.txt", "rsrc"),
          entry("__MACOSX/", "", 040755)},
         "Upload",
         "only.txt",
         {}},
        {"an empty archive", {}, "Empty", "Empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString zip = path(QStringLiteral("shape.zip"));
        QFile::remove(zip);
        makeZip(zip, c.entries);
        const FileTransferPathResult got = unzipArchive(zip, dest_, c.preferredName);
        ASSERT_TRUE(got.ok()) << got.error->message.toStdString();
        EXPECT_EQ(got.path, dest_ + "/" + c.expected);
        if (QFileInfo(got.path).isDir())
            EXPECT_THAT(entriesOf(got.path), UnorderedElementsAreArray(c.children));
        EXPECT_FALSE(QFileInfo::exists(dest_ + "/__MACOSX"));
        expectNoWorkFolderLeft();
        // The result may be a folder or a file; whichever call does not fit does nothing. Clearing
        // it keeps dest_ empty, so that no later case meets a taken name.
        QDir(got.path).removeRecursively();
        QFile::remove(got.path);
    }
}

TEST_P(ArchiveTest, MissingDestinationIsMadeAndFlaggedNamesArriveInUtf8) {
    const QString zip = path(QStringLiteral("u.zip"));
    makeZip(zip, {entry(QStringLiteral("Über/写真.txt"), "x")});
    // Neither level of the destination exists yet. The folder in the archive has no entry of its
    // own either and is made from the path of its file.
    const FileTransferPathResult got = unzipArchive(zip, dest_ + "/new/deeper", {});
    ASSERT_TRUE(got.ok()) << got.error->message.toStdString();
    EXPECT_EQ(got.path, dest_ + QStringLiteral("/new/deeper/Über"));
    EXPECT_EQ(readFile(got.path + QStringLiteral("/写真.txt")), "x");
}

TEST_P(ArchiveTest, CorruptArchiveFailsWithTheLibrarysText) {
    const QString zip = path(QStringLiteral("corrupt.zip"));
    // A second entry whose stored bytes no longer match their checksum fails after the first
    // was written out.
    makeZip(zip, {entry("good.txt", "payload-one"), entry("bad.txt", "payload-two")});
    QByteArray damaged = readFile(zip);
    // The replacement works because writestr takes the compression from the ZipInfo, which stores
    // data as it is by default. The length stays the same, so sizes and offsets still hold and
    // just the checksum is wrong.
    damaged.replace("payload-two", "PAYLOAD-TWO");
    QByteArray garbage("PK\x03\x04 this is no zip at all");
    garbage.append(4096, 'x');
    for (const QByteArray& bytes : {garbage, damaged}) {
        ASSERT_TRUE(writeFile(zip, bytes));
        const FileTransferPathResult got = unzipArchive(zip, dest_, QStringLiteral("x"));
        ASSERT_FALSE(got.ok());
        // Archive failures use the code 1, unlike failed file operations, which carry an errno.
        EXPECT_EQ(got.error->code, 1);
        EXPECT_FALSE(got.error->message.isEmpty());
        EXPECT_FALSE(got.error->message.startsWith(QStringLiteral("ditto")))
            << got.error->message.toStdString();
        // good.txt had already been extracted when bad.txt failed, so the unpack has to remove
        // what it wrote.
        EXPECT_THAT(entriesOf(dest_), IsEmpty());
    }
}

TEST_P(ArchiveTest, HostileArchivesAreRefusedWithNothingWrittenOrLeft) {
    const QString absolute = outside_ + "/abs";
    const struct {
        const char* label;
        QJsonArray entries;
        QString named;
    } cases[] = {
        {"parent component", {entry("ok.txt", "fine"), entry("../x", "escaped")}, "../x"},
        {"nested parent component", {entry("a/../../x", "escaped")}, "a/../../x"},
        {"absolute name", {entry(absolute, "escaped")}, absolute},
        {"a file through a link",
         {entry("evil", outside_, 0120777), entry("evil/x", "escaped")},
         "evil/x"},
        {"device node", {entry("dev", "", 020644)}, "dev"},
        {"socket", {entry("sock", "", 0140644)}, "sock"},
        {"a name repeated", {entry("a.txt", "one"), entry("a.txt", "two")}, "a.txt"},
        {"a folder repeated", {entry("d/", "", 040755), entry("d/", "", 040755)}, "d/"},
        {"a file where a folder was made", {entry("d/f", "1"), entry("d", "2")}, "d"},
        {"NFC and NFD twins",
         {entry(QStringLiteral("caf\u00e9"), "nfc"), entry(QStringLiteral("cafe\u0301"), "nfd")},
         QStringLiteral("caf\u00e9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString zip = path(QStringLiteral("hostile.zip"));
        QFile::remove(zip);
        makeZip(zip, c.entries);
        const FileTransferPathResult got = unzipArchive(zip, dest_, QStringLiteral("x"));
        ASSERT_FALSE(got.ok()) << got.path.toStdString();
        EXPECT_EQ(got.error->code, 1);
        // The error must name the offending entry as the archive spells it.
        EXPECT_THAT(got.error->message.toStdString(), HasSubstr(c.named.toStdString()));
        EXPECT_THAT(entriesOf(dest_), IsEmpty());
        // The absolute name and the file through the link would land in outside_. The path x
        // checked next is where ../x would end up when resolved from dest_.
        EXPECT_THAT(entriesOf(outside_), IsEmpty());
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x"))));
    }
}

TEST_P(ArchiveTest, TarWithAHardLinkIsRefused) {
    const QString tar = path(QStringLiteral("link.tar"));
    // A hard link has a header and no data, and its target lies outside the destination. The test
    // does not ask which text the refusal carries, only that there is one and that nothing is
    // left.
    static const char* script = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    i = tarfile.TarInfo('x')
    i.type = tarfile.LNKTYPE
    i.linkname = sys.argv[2]
    t.addfile(i)
)";
    const ProcessResult made = runProgram(QStringLiteral("/usr/bin/python3"),
                                          {QStringLiteral("-c"), QString::fromLatin1(script), tar,
                                           path(QStringLiteral("secret.txt"))});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const FileTransferPathResult got = unzipArchive(tar, dest_, QStringLiteral("x"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->code, 1);
    EXPECT_FALSE(got.error->message.isEmpty());
    EXPECT_THAT(entriesOf(dest_), IsEmpty());
}

TEST_P(ArchiveTest, SpecialBitsAreDroppedAndModesGetTheUmask) {
    const QString zip = path(QStringLiteral("modes.zip"));
    // 041777 has the sticky bit, 0106777 both set-id bits and 0102644 the set-group bit. The
    // folder ro is listed as 0555 before its file, so its mode may be applied only after in.txt is
    // written, or an ordinary user could not create the file.
    makeZip(zip, {entry("top/", "", 041777), entry("top/suid", "#!/bin/sh\n", 0106777),
                  entry("top/sgid", "", 0102644), entry("top/ro/", "", 040555),
                  entry("top/ro/in.txt", "x", 0100444)});
    const FileTransferPathResult got = unzipArchive(zip, dest_, {});
    ASSERT_TRUE(got.ok()) << got.error->message.toStdString();
    const mode_t mask = processUmask();
    // With a umask of 022, 01777 loses the sticky bit and becomes 0755, while 0555 stays as it is.
    EXPECT_EQ(modeOf(got.path) & 07777, 0777u & ~mask);
    EXPECT_EQ(modeOf(got.path + "/suid") & 07777, 0777u & ~mask);
    EXPECT_EQ(modeOf(got.path + "/sgid") & 07777, 0644u & ~mask);
    EXPECT_EQ(modeOf(got.path + "/ro") & 07777, 0555u & ~mask);
    EXPECT_EQ(readFile(got.path + "/ro/in.txt"), "x");
    expectNoWorkFolderLeft();
}

TEST_P(ArchiveTest, EntriesWithoutUnixModesGetOrdinaryOnes) {
    const QString zip = path(QStringLiteral("foreign.zip"));
    // System 0 is not Unix, and the attribute values lie in the low bits, so the upper 16 bits,
    // where a mode would be, are zero. Taken literally, mode 0 would make the results unusable
    // even to their owner.
    const QJsonObject folder{{"name", "win/"}, {"system", 0}, {"attributes", 0x10}};
    const QJsonObject file{
        {"name", "win/a.txt"}, {"data", "x"}, {"system", 0}, {"attributes", 0x20}};
    makeZip(zip, {folder, file});
    const FileTransferPathResult got = unzipArchive(zip, dest_, {});
    ASSERT_TRUE(got.ok()) << got.error->message.toStdString();
    // Just the owner's bits are compared: full access for the folder, read and write without
    // execute for the file.
    EXPECT_EQ(modeOf(got.path) & 0700, 0700u);
    EXPECT_EQ(modeOf(got.path + "/a.txt") & 0700, 0600u);
    EXPECT_EQ(readFile(got.path + "/a.txt"), "x");
}

TEST_P(ArchiveTest, NamesThatAreNotUtf8TravelByteForByte) {
    const QByteArray folder = QFile::encodeName(path(QStringLiteral("raw/Raw")));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    // The byte 0xfe cannot occur in UTF-8, while c3 a9 is a valid é. The files are made with
    // open() on raw bytes, as a QString might not carry the first name unchanged.
    for (const char* name : {"/bad\xfe.bin", "/ok \xc3\xa9.txt"})
        ::close(::open((folder + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const QString zip = path(QStringLiteral("raw.zip"));
    const auto packed = zipDirectory(QFile::decodeName(folder), zip);
    ASSERT_FALSE(packed) << packed->message.toStdString();

    // Strict readers open it: only the UTF-8 name carries the UTF-8 flag.
    static const char* script = R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    utf8 = bool(i.flag_bits & 0x800)
    print(int(utf8), i.orig_filename.encode('utf-8' if utf8 else 'cp437').hex())
)";
    // Python reads a name without the flag as cp437, where each byte maps to one character, so
    // encoding it back restores the raw bytes. Printing them as hex keeps the output independent
    // of the locale.
    const ProcessResult read = runProgram(QStringLiteral("/usr/bin/python3"),
                                          {QStringLiteral("-c"), QString::fromLatin1(script), zip});
    ASSERT_EQ(read.exitCode, 0) << read.err.toStdString();
    EXPECT_THAT(read.out.split('\n'),
                ::testing::IsSupersetOf(
                    {"0" + QByteArray(" ") + QByteArray("Raw/bad\xfe.bin").toHex(),
                     "1" + QByteArray(" ") + QByteArray("Raw/ok \xc3\xa9.txt").toHex()}));

    const FileTransferPathResult back = unzipArchive(zip, dest_, {});
    ASSERT_TRUE(back.ok()) << back.error->message.toStdString();
    std::set<std::string> names;
    // readdir gives the raw bytes of the names, which QDir would decode first. The superset match
    // leaves room for the "." and ".." entries.
    if (DIR* dir = ::opendir(QFile::encodeName(back.path).constData())) {
        while (const dirent* item = ::readdir(dir))
            names.insert(item->d_name);
        ::closedir(dir);
    }
    EXPECT_THAT(names, ::testing::IsSupersetOf({"bad\xfe.bin", "ok \xc3\xa9.txt"}));
}

TEST_P(ArchiveTest, TopLevelNameThatIsNotUtf8StillArrives) {
    const QString zip = path(QStringLiteral("rawtop.zip"));
    makeZip(zip, {entry("topX/in.txt", "x")});
    QByteArray bytes = readFile(zip);
    // Both copies of the name, in the entry's own header and in the directory at the end, are
    // replaced. The new name is also four bytes long, so the offsets hold, and checksums cover the
    // data and not the names.
    bytes.replace("topX", "top\xfe");
    ASSERT_TRUE(writeFile(zip, bytes));
    const FileTransferPathResult got = unzipArchive(zip, dest_, {});
    ASSERT_TRUE(got.ok()) << got.error->message.toStdString();
    // The returned path is a QString and cannot hold the stray byte, so the top folder gets U+FFFD
    // in its place on disk too, and the path can be used to open it.
    EXPECT_EQ(got.path, dest_ + QStringLiteral("/top\uFFFD"));
    EXPECT_EQ(readFile(got.path + "/in.txt"), "x");
    expectNoWorkFolderLeft();
}

// Root may read, write and move anything whatever its mode, so checks of modes run as nobody in
// a child then, in a folder that nobody may write to.
template <typename Check>
int asOrdinaryUser(Check&& check) {
    if (::geteuid() != 0)
        return check();
    return inChild([&] {
        constexpr uid_t kNobody = 65534;
        // The group goes first, because after the user is changed the process may no longer change
        // its group. Real, effective and saved ids are all set, so the child cannot go back to
        // root. 20 is a code that the checks themselves do not use.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            return 20;
        return check();
    });
}

QString ArchiveTest::sharedFolder() {
    const QString shared = path(QStringLiteral("shared"));
    // QTemporaryDir makes its folder accessible to its owner alone, so it is opened for passing
    // through as well. The shared folder gets its mode by chmod because mkpath is subject to the
    // umask.
    EXPECT_TRUE(QDir().mkpath(shared));
    ::chmod(QFile::encodeName(root_.path()).constData(), 0755);
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    return shared;
}

TEST_P(ArchiveTest, ReadOnlyTopFolderStillMovesIntoPlace) {
    const QString shared = sharedFolder();
    const QString zip = shared + "/ro.zip";
    makeZip(zip, {entry("ro/", "", 040555), entry("ro/in.txt", "x")});
    // Moving a folder to another parent needs write permission on the folder itself, as its ".."
    // entry changes. A top folder that already had mode 0555 could not be moved by an ordinary
    // user, yet it must end with that mode. Codes 1 to 4 name the failed check.
    const int result = asOrdinaryUser([&] {
        const QString dest = shared + "/dest";
        const FileTransferPathResult got = unzipArchive(zip, dest, {});
        if (!got.ok() || got.path != dest + "/ro")
            return 1;
        if ((modeOf(got.path) & 07777) != (0555u & ~processUmask()))
            return 2;
        if (readFile(got.path + "/in.txt") != "x")
            return 3;
        // The list includes hidden entries, so this also shows that no work folder is left.
        return entriesOf(dest) == QStringList{"ro"} ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
}

TEST_P(ArchiveTest, UnreadableFileFailsThePack) {
    const QString shared = sharedFolder();
    const int result = asOrdinaryUser([&] {
        // The folder is made inside the child, so its files belong to the user who packs them.
        // With mode 0 even the owner may not read secret.txt, and root would read it regardless.
        const QString folder = shared + "/Docs";
        if (!QDir().mkpath(folder) || !writeFile(folder + "/readable.txt", "r") ||
            !writeFile(folder + "/secret.txt", "s"))
            return 10;
        ::chmod(QFile::encodeName(folder + "/secret.txt").constData(), 0);
        const QString zip = shared + "/docs.zip";
        const auto error = zipDirectory(folder, zip);
        if (!error)
            return 11;
        // The error names the file by its path in the archive and keeps the errno. One unreadable
        // file fails the whole pack, and code 13 stands for a partial archive left behind.
        if (!error->message.contains(QStringLiteral("Docs/secret.txt")) || error->code != EACCES)
            return 12;
        return QFileInfo::exists(zip) ? 13 : 0;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace files
