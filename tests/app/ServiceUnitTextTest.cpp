/*
 * Checks the generated systemd unit and desktop entry by handing them to the programs that read
 * such files, for folder names full of characters that need quoting. The unit goes through
 * systemd-analyze and then through the manager's test mode, whose printed command and log paths
 * are parsed back and compared with the inputs. The desktop entry is first decoded by the small
 * readers here, then launched with gio, where a script in place of the program records the
 * arguments it received. quotedWords serves both routes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "app/ServiceUnitText.h"
#include "base/ChildProcess.h"
#include "base/ExternalProgram.h"
#include "base/PrivateFile.h"

namespace {

// FIXTURES_DIR must be a string literal macro, since it is joined to "/cloudflared" at compile
// time.
const QString kTunnelProgram = QStringLiteral(FIXTURES_DIR "/cloudflared");
const QString kUnitName = QStringLiteral("com.quor.remote.host.service");

// Folder names with every character that the files' quoting rules treat specially.
const QStringList kAwkwardNames = {
    "plain", "with space",         "100%Quota",  "say \"hi\"",   "back\\slash",
    "it's",  "cost $HOME ${HOME}", "tick`date`", "semi ; colon", "a&b|c>d",
};

// systemd refuses these in the path of the program to run, though not in its arguments.
bool systemdRunsFrom(const QString& folderName) {
    // False for three of the names above: the ones with double quotes, with a backslash and with
    // an apostrophe. The unit test then keeps the program elsewhere and uses the name for the
    // other paths only.
    return !folderName.contains(QLatin1Char('"')) && !folderName.contains(QLatin1Char('\\')) &&
           !folderName.contains(QLatin1Char('\''));
}

base::ChildProcessResult run(const QString& program, const QStringList& arguments,
                             const QMap<QString, QString>& environment = {}) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.setEnvironment = environment;
    request.timeout = std::chrono::seconds(30);
    return base::runProcess(request);
}

// Words split at spaces outside double quotes, inside which '"', '`', '$' and '\' must have a
// backslash before them: how a desktop entry's Exec value is read, and how systemd prints a
// command. None when the text breaks that rule.
std::optional<QStringList> quotedWords(const QString& text) {
    // The four characters that need a backslash inside quotes. Outside quotes, apart from '"'
    // opening a quoted part, they are taken as they stand.
    const QString escaped = QStringLiteral("\"`$\\");
    QStringList words;
    QString word;
    // Kept apart from word so that an empty quoted word still counts: a "" b gives three words,
    // the middle one empty.
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // The order of these branches carries the rule. A backslash before one of the four
            // characters adds that character and skips past it; a backslash before anything else,
            // or at the end of the text, falls through to the third branch and makes the whole
            // text invalid, as a bare '$' or '`' does.
            if (c == QLatin1Char('\\') && i + 1 < text.size() && escaped.contains(text[i + 1]))
                word += text[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else if (escaped.contains(c))
                return std::nullopt;
            else
                word += c;
        } else if (c == QLatin1Char(' ')) {
            // Several spaces in a row, or a space at the start, add no empty words.
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            // A quote may also open in the middle of a word: a"b c" is read as the single word ab
            // c.
            quoted = c == QLatin1Char('"');
            if (!quoted)
                word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    // No space follows the last word, so it is added here.
    if (inWord)
        words << word;
    return words;
}

// A field whose line is not found in the output stays empty, and the comparison with the expected
// path then fails.
struct UnitReading {
    QStringList command;
    QString outLog;
    QString errLog;
};

// systemd's own reading of a user unit: the manager's test mode loads the units of `home` and
// prints them. It refuses to run as root, so then it runs as nobody, who must be able to read
// the unit.
std::optional<UnitReading> systemdReading(const QString& home, const QString& runtimeDir,
                                          const QString& unitName) {
    QStringList arguments = {QStringLiteral("--test"), QStringLiteral("--user"),
                             QStringLiteral("--unit=") + unitName, QStringLiteral("--no-pager")};
    QString program = QStringLiteral("/lib/systemd/systemd");
    if (::geteuid() == 0) {
        // setpriv takes its own options first, then the program, then that program's arguments, so
        // the original list has to come last. Here 65534 is the user and group id of nobody.
        arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), program} +
                    arguments;
        program = QStringLiteral("/usr/bin/setpriv");
    }
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    // The manager sees only the three variables below. An inherited XDG_CONFIG_HOME, for instance,
    // could otherwise make it look for units outside home.
    request.inheritEnvironment = false;
    request.setEnvironment = {{QStringLiteral("HOME"), home},
                              {QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir},
                              {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    request.timeout = std::chrono::seconds(30);
    const auto result = base::runProcess(request);
    // ADD_FAILURE records the failure but does not leave the function, so none is returned as well
    // and the caller's assertion ends the test.
    if (!result.succeeded()) {
        ADD_FAILURE() << "systemd --test: " << result.startError.toStdString()
                      << result.standardError.toStdString();
        return std::nullopt;
    }
    UnitReading reading;
    bool inUnit = false;
    for (const QString& rawLine :
         QString::fromUtf8(result.standardOutput).split(QLatin1Char('\n'))) {
        // The output is indented, so each line is trimmed before its prefix is compared. A "->
        // Unit " heading switches inUnit on for the wanted unit and off for any other, which keeps
        // the commands of other units out. The numbers given to mid are the lengths of the
        // prefixes, for example 14 for "Command Line: ". A command that cannot be split becomes a
        // marker word that matches no expected command.
        const QString line = rawLine.trimmed();
        if (line.startsWith(QStringLiteral("-> Unit ")))
            inUnit = line == QStringLiteral("-> Unit ") + unitName + QLatin1Char(':');
        else if (!inUnit)
            continue;
        else if (line.startsWith(QStringLiteral("Command Line: ")))
            reading.command = quotedWords(line.mid(14)).value_or(QStringList{"(badly quoted)"});
        else if (line.startsWith(QStringLiteral("StandardOutputFileToAppend: ")))
            reading.outLog = line.mid(28);
        else if (line.startsWith(QStringLiteral("StandardErrorFileToAppend: ")))
            reading.errLog = line.mid(27);
    }
    return reading;
}

// Lets anyone read `path` and pass through its folders from `root` down.
void openToEveryone(const QString& root, const QString& path) {
    // Climbs from the file to root, which is included, and stops at root's parent because that no
    // longer starts with root. Folders get 0755, as passing through them needs the execute bit;
    // the file gets 0644.
    for (QString p = path; p.startsWith(root); p = QFileInfo(p).path())
        ::chmod(QFile::encodeName(p).constData(), QFileInfo(p).isDir() ? 0755 : 0644);
}

TEST(HostTunnelUnit, SystemdVerifiesItAndReadsBackEveryPath) {
    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    ASSERT_TRUE(base::isExecutableFile(analyze)) << "systemd is not installed";
    QTemporaryDir root;
    const QString programs = root.filePath(QStringLiteral("programs"));
    ASSERT_TRUE(QDir().mkpath(programs));
    ASSERT_TRUE(QFile::copy(kTunnelProgram, programs + QStringLiteral("/cloudflared")));
    const QString home = root.filePath(QStringLiteral("home"));
    const QString unitDir = home + QStringLiteral("/.config/systemd/user");
    // The manager makes its own folder in there, perhaps as nobody.
    const QString runtimeDir = root.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(unitDir));
    ASSERT_TRUE(QDir().mkpath(runtimeDir));
    // Set by chmod because the mode given by mkpath is cut down by the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeDir).constData(), 0777), 0);

    for (qsizetype i = 0; i < kAwkwardNames.size(); ++i) {
        const QString& name = kAwkwardNames[i];
        SCOPED_TRACE(name.toStdString());
        // The index in front keeps the folders apart, as in "2-100%Quota".
        const QString folder = root.filePath(QString::number(i) + QLatin1Char('-') + name);
        ASSERT_TRUE(QDir().mkpath(folder));
        QString program = programs + QStringLiteral("/cloudflared");
        // When systemd would refuse the folder for the program, the shared copy in programs is run
        // instead. The token file and both logs stay in the awkward folder, so their quoting is
        // tested for every name.
        if (systemdRunsFrom(name)) {
            program = folder + QStringLiteral("/cloudflared");
            ASSERT_TRUE(QFile::copy(kTunnelProgram, program));
        }
        const QString tokenFile = folder + QStringLiteral("/quor-office.token");
        const QString text =
            app::hostTunnelUnitText(program, tokenFile, folder + QStringLiteral("/host.log"),
                                    folder + QStringLiteral("/host.err.log"));
        const QString unit = unitDir + QLatin1Char('/') + kUnitName;
        ASSERT_TRUE(base::writePrivateFile(text.toUtf8(), unit));
        // Has to come after the write and before systemdReading, which may run as nobody and could
        // not read a private file.
        openToEveryone(root.path(), unit);

        // Its warnings too (a specifier it cannot resolve, an unknown escape) fail the case.
        const auto verified = run(analyze, {QStringLiteral("verify"), unit});
        EXPECT_TRUE(verified.succeeded()) << verified.exitCode;
        EXPECT_EQ(verified.standardOutput + verified.standardError, QByteArray())
            << text.toStdString();

        const auto reading = systemdReading(home, runtimeDir, kUnitName);
        ASSERT_TRUE(reading.has_value());
        // The whole list is compared, so a path split at a space, a '$' that was expanded or a '%'
        // taken as a specifier shows up as a different word.
        EXPECT_EQ(reading->command, QStringList({program, "tunnel", "--no-autoupdate", "run",
                                                 "--token-file", tokenFile}));
        EXPECT_EQ(reading->outLog, folder + QStringLiteral("/host.log"));
        EXPECT_EQ(reading->errLog, folder + QStringLiteral("/host.err.log"));

        // Splitting into lines makes these checks match whole lines: "RestartSec=100" would not
        // pass for "RestartSec=10".
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (const char* line : {"Restart=always", "RestartSec=10", "WantedBy=default.target"})
            EXPECT_TRUE(lines.contains(QLatin1String(line))) << line;
    }
}

// A desktop entry's string value as read: \s, \n, \t, \r and \\ stand for what they escape; none
// for any other backslash.
std::optional<QString> readStringValue(const QString& value) {
    QString read;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\')) {
            read += value[i];
            continue;
        }
        // The two strings run in parallel: the position of the letter in the first picks the
        // character from the second. For \t the index is 2, a tab. A lone backslash at the end
        // gives -1 and is refused like an unknown escape.
        const qsizetype escape =
            i + 1 < value.size() ? QStringLiteral("sntr\\").indexOf(value[++i]) : -1;
        if (escape < 0)
            return std::nullopt;
        read += QStringLiteral(" \n\t\r\\")[escape];
    }
    return read;
}

// The arguments of an Exec value, with "%%" read as '%'; none when a word is badly quoted or has
// a field code.
std::optional<QStringList> execArguments(const QString& exec) {
    // Two layers are undone in this order, string escapes first and then quoting. One backslash in
    // a path is written as four in the file: readStringValue leaves two, and quotedWords leaves
    // one.
    const auto value = readStringValue(exec);
    auto words = value ? quotedWords(*value) : std::nullopt;
    if (!words)
        return std::nullopt;
    QStringList arguments;
    for (const QString& word : *words) {
        QString argument;
        for (qsizetype i = 0; i < word.size(); ++i) {
            // The increment inside the condition steps onto the character after '%'. "100%%Quota"
            // gives 100%Quota, while "%f" or a '%' at the end of the word gives none.
            if (word[i] == QLatin1Char('%') && (++i == word.size() || word[i] != QLatin1Char('%')))
                return std::nullopt;
            argument += word[i];
        }
        arguments << argument;
    }
    return arguments;
}

// Looks every 20 ms for up to 10 seconds, since the launched program runs on its own and may
// finish after gio has ended. None on timeout never equals the expected list.
std::optional<QStringList> waitForRecord(const QString& path) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 10000) {
        // The launched program writes its record under another name and renames it when done.
        if (const auto record = base::readWholeFile(path)) {
            // The script ends every argument with a NUL, the last one too, so the split leaves one
            // empty string at the end, which is dropped. Empty arguments in the middle would be
            // kept.
            QStringList arguments = QString::fromUtf8(*record).split(QChar(0));
            arguments.removeLast();
            return arguments;
        }
        QThread::msleep(20);
    }
    return std::nullopt;
}

TEST(LaunchAtLoginEntry, ExecGivesBackTheProgramPath) {
    const QString gio = QStringLiteral("/usr/bin/gio");
    ASSERT_TRUE(base::isExecutableFile(gio)) << "libglib2.0-bin is not installed";
    QTemporaryDir root;
    QStringList names = kAwkwardNames;
    // A line break and a tab are added here only. Written unescaped, the break would cut the Exec
    // value in two.
    names << QStringLiteral("line\nbreak\ttab");
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        SCOPED_TRACE(name.toStdString());
        const QString folder = root.filePath(QString::number(i) + QLatin1Char('-') + name);
        const QString program = folder + QStringLiteral("/quorix");
        // Named by the index alone, because this path is put between single quotes in the script
        // below, where a name such as "it's" would end the quoting early.
        const QString record = root.filePath(QString::number(i) + QStringLiteral(".args"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // $0 is the path the script was started by and "$@" holds its arguments, so the record has
        // the same shape as expected: the program, then --background. Each '%1' is replaced by the
        // record path.
        const QString script =
            QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '%1.tmp'\nmv '%1.tmp' '%1'\n")
                .arg(record);
        ASSERT_TRUE(base::writePrivateFile(script.toUtf8(), program));
        // The owner needs the read bit as well as the execute bit, because /bin/sh opens the
        // script to read it.
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

        const QString text = app::launchAtLoginEntryText(program);
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
        for (const char* line :
             {"Type=Application", "Name=Quorix", "X-GNOME-Autostart-enabled=true"})
            EXPECT_TRUE(lines.contains(QLatin1String(line))) << line;
        const QStringList exec = lines.filter(QRegularExpression(QStringLiteral("^Exec=")));
        ASSERT_EQ(exec.size(), 1);
        const QStringList expected = {program, QStringLiteral("--background")};
        // mid(5) drops "Exec=".
        EXPECT_EQ(execArguments(exec.first().mid(5)), expected);

        // GLib's loader, which looks for the program before expanding "%%", declines the rest.
        if (name.contains(QLatin1Char('%')))
            continue;
        const QString entry = root.filePath(QString::number(i) + QStringLiteral(".desktop"));
        ASSERT_TRUE(base::writePrivateFile(text.toUtf8(), entry));
        // No session bus: the launcher must neither find one nor start one.
        const auto launched =
            run(gio, {QStringLiteral("launch"), entry},
                {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                  QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus"))}});
        // A successful exit shows only that gio accepted the entry; the record checked next shows
        // which arguments arrived.
        EXPECT_TRUE(launched.succeeded()) << launched.standardError.toStdString();
        EXPECT_EQ(waitForRecord(record), expected);
    }
}

}  // namespace
