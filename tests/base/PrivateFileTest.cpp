/*
 * Checks the helpers that create an owner-only folder, save a file into it and read it back, all
 * on real files in temporary folders. The saves are expected to be all or nothing: a failed or
 * killed one leaves the earlier content whole. The tests therefore look at permissions and
 * leftover folder entries as well as at content.
 */
#include "base/PrivateFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The mask drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID
// and sticky bits, so an unexpected special bit fails the comparison too.
mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Hidden entries are listed as well, so a leftover temporary file shows up even if its name begins
// with a dot.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

TEST(PrivateFile, AFileWhereTheFolderShouldBeIsNoFolder) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/taken";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(base::ensurePrivateDirectory(path));
    EXPECT_FALSE(base::ensurePrivateDirectory(path + "/below"));
}

TEST(PrivateFile, WritesOwnerOnlyFileInOwnerOnlyFolder) {
    QTemporaryDir tmp;
    // Neither a nor b exists yet, so the call has to create both levels.
    const QString dir = tmp.path() + "/a/b";
    ASSERT_TRUE(base::ensurePrivateDirectory(dir));
    EXPECT_EQ(modeOf(dir), 0700u);

    const mode_t oldMask = ::umask(0);  // a permissive umask must not widen the file
    const bool ok = base::writePrivateFile("{\"x\":1}", dir + "/f.json");
    ::umask(oldMask);
    // Checked only after the old umask is back, because a failed ASSERT leaves the test at once
    // and the umask holds for the whole process.
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(dir + "/f.json"), 0600u);
    EXPECT_EQ(base::readWholeFile(dir + "/f.json"), QByteArray("{\"x\":1}"));
    EXPECT_EQ(entries(dir), QStringList{"f.json"});  // no temporary file left
}

TEST(PrivateFile, ReplacesExistingFileWhole) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/f";
    // The second content is far shorter than the first: writing over the old file in place without
    // truncating it would leave 4999 old bytes behind.
    ASSERT_TRUE(base::writePrivateFile(QByteArray(5000, 'a'), path));
    ASSERT_TRUE(base::writePrivateFile("b", path));
    EXPECT_EQ(base::readWholeFile(path), QByteArray("b"));
}

TEST(PrivateFile, FailedRenameLeavesTargetAndNoTemporaryFile) {
    QTemporaryDir tmp;
    // A non-empty folder in the target's place makes the rename fail.
    const QString target = tmp.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(target + "/inside"));
    EXPECT_FALSE(base::writePrivateFile("new", target));
    EXPECT_EQ(entries(tmp.path()), QStringList{"target"});
    EXPECT_EQ(entries(target), QStringList{"inside"});
}

TEST(PrivateFile, MissingFolderFailsCleanly) {
    QTemporaryDir tmp;
    EXPECT_FALSE(base::writePrivateFile("x", tmp.path() + "/missing/f"));
    EXPECT_FALSE(base::readWholeFile(tmp.path() + "/missing/f").has_value());
}

TEST(PrivateFile, DoesNotWriteThroughALinkAtTheTemporaryName) {
    // The target itself may be replaced, but nothing outside is ever written through a link.
    QTemporaryDir tmp;
    const QString outside = tmp.path() + "/outside";
    ASSERT_TRUE(base::writePrivateFile("keep", outside));
    const QString link = tmp.path() + "/f";
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    // A rename replaces the link itself, whereas opening the path for writing would follow it to
    // the outside file.
    ASSERT_TRUE(base::writePrivateFile("new", link));
    EXPECT_EQ(base::readWholeFile(outside), QByteArray("keep"));
    EXPECT_EQ(base::readWholeFile(link), QByteArray("new"));
}

// A process killed at any moment of a save leaves the old content or the new one, whole.
TEST(PrivateFile, KillDuringSaveLeavesOldOrNewFileWhole) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/settings.json";
    // The two contents differ in letter and in length, so a cut-off file or a mixture of both
    // equals neither.
    const QByteArray a(256 * 1024, 'a');
    const QByteArray b(300 * 1024, 'b');
    ASSERT_TRUE(base::writePrivateFile(a, path));

    // The delay before the kill grows from 2 ms to 18.5 ms in steps of 1.5 ms, so the rounds hit
    // different moments of a save.
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end, so the child never gets back into the test framework; only the
            // kill stops it.
            for (int i = 0;; ++i)
                base::writePrivateFile(i % 2 ? a : b, path);
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure it is dead, and no longer writing, before the file is
        // read.
        int status = 0;
        ::waitpid(child, &status, 0);

        auto content = base::readWholeFile(path);
        ASSERT_TRUE(content.has_value());
        EXPECT_TRUE(*content == a || *content == b)
            << "round " << round << ": " << content->size() << " bytes";
    }
}

}  // namespace
