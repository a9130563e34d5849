/*
 * Compares the argument lists and URLs built for ssh and a VNC viewer, and the bytes and lifetime
 * of the VNC password file, with exact expected values. Neither ssh nor a viewer is started: the
 * builders return data, and vncpasswd is the one program run, as the reference for the password
 * encoding. The ssh cases pass through one small factory into app::sshArguments, which yields
 * either a complete argv or std::nullopt.
 */
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "HelperProcess.h"
#include "QtPrinters.h"
#include "app/LaunchCommands.h"
#include "app/VncPasswordFile.h"
#include "base/ChildProcess.h"

namespace {

using app::SshCommand;

// The defaults describe a direct connection, so a test names a proxy, program path or port only
// when its case depends on it.
SshCommand ssh(const char* user, const char* host,
               SshCommand::Proxy proxy = SshCommand::Proxy::none, const char* cloudflaredPath = "",
               std::optional<int> edgeProxyPort = std::nullopt) {
    SshCommand command;
    command.user = QString::fromUtf8(user);
    command.host = QString::fromUtf8(host);
    command.proxy = proxy;
    command.cloudflaredPath = QString::fromUtf8(cloudflaredPath);
    command.edgeProxyPort = edgeProxyPort;
    return command;
}

// What TigerVNC's own tool writes for the password.
QByteArray vncpasswdOutput(const QByteArray& password) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/vncpasswd");
    // With -f, vncpasswd acts as a filter: it reads the plain password from standard input and
    // writes the encoded form to standard output, so no terminal or file is needed.
    request.arguments = {QStringLiteral("-f")};
    request.standardInput = password;
    const base::ChildProcessResult result = base::runProcess(request);
    // Throwing fails the calling test at once; otherwise empty output from a failed run would be
    // taken as the reference.
    if (!result.succeeded())
        throw std::runtime_error("vncpasswd -f failed: " + result.standardError.toStdString());
    return result.standardOutput;
}

TEST(VncPasswordFile, HoldsWhatVncpasswdWritesAndGoesWithItsFolder) {
    if (access("/usr/bin/vncpasswd", X_OK) != 0)
        GTEST_SKIP() << "tigervnc-tools is not installed";
    // VNC passwords count only to eight bytes, so the samples lie below, at and above that limit.
    // The non-ASCII one is seven bytes in UTF-8, though six characters.
    for (const char* password : {"a", "secret", "exactly8", "longer than eight", "pä:@ss"}) {
        EXPECT_EQ(app::vncPasswordFileBytes(QString::fromUtf8(password)),
                  vncpasswdOutput(QByteArray(password)))
            << password;
    }

    support::ScratchFolder scratch;
    // Both paths are declared outside the inner block so that they can still be checked after the
    // file object is destroyed.
    QString path;
    QString folder;
    {
        auto file = app::VncPasswordFile::create(QString::fromStdString(scratch.file("")),
                                                 QStringLiteral("secret"));
        ASSERT_TRUE(file);
        path = file->path();
        folder = QFileInfo(path).path();
        struct stat fileMode {};
        struct stat folderMode {};
        ASSERT_EQ(stat(path.toLocal8Bit().constData(), &fileMode), 0);
        ASSERT_EQ(stat(folder.toLocal8Bit().constData(), &folderMode), 0);
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600, access for the
        // owner alone.
        EXPECT_EQ(fileMode.st_mode & 0777, 0600u);
        EXPECT_EQ(folderMode.st_mode & 0777, 0700u);
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), vncpasswdOutput("secret"));
    }
    // The object went out of scope above, so its destructor must have removed the folder as well
    // as the file.
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// Whole lists are compared, so order counts: options must precede the double dash, which ends
// option parsing. %h and %p stay literal because ssh fills them in. With port 7890 the argv starts
// with env, which sets the proxy variables in both letter cases and then runs ssh.
TEST(SshArguments, PutTheDestinationAfterDoubleDashAndTheProxyInTheArgv) {
    struct Case {
        SshCommand command;
        QStringList arguments;
    } cases[] = {
        {ssh("alice", "192.168.1.20"), {"ssh", "--", "alice@192.168.1.20"}},
        {ssh("alice", "10.145.3.4", SshCommand::Proxy::meshSocks),
         {"ssh", "-o", "ProxyCommand=/bin/nc.openbsd -X 5 -x 127.0.0.1:16089 %h %p", "--",
          "alice@10.145.3.4"}},
        // The program path is the one outside value inside ssh's shell line: quoted, with its
        // own quote closed and reopened.
        {ssh("alice", "ssh.example.com", SshCommand::Proxy::edge, "/opt/it's here/cloudflared"),
         {"ssh", "-o", "ProxyCommand='/opt/it'\\''s here/cloudflared' access ssh --hostname %h",
          "--", "alice@ssh.example.com"}},
        {ssh("alice", "ssh.example.com", SshCommand::Proxy::edge, "/usr/local/bin/cloudflared",
             7890),
         {"/usr/bin/env", "HTTPS_PROXY=http://127.0.0.1:7890", "https_proxy=http://127.0.0.1:7890",
          "HTTP_PROXY=http://127.0.0.1:7890", "http_proxy=http://127.0.0.1:7890", "ssh", "-o",
          "ProxyCommand='/usr/local/bin/cloudflared' access ssh --hostname %h", "--",
          "alice@ssh.example.com"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::sshArguments(c.command), c.arguments) << qPrintable(c.arguments.join(' '));
}

TEST(SshArguments, RefuseNamesThatSshOrAShellWouldReadAsSyntax) {
    // Each row pairs one bad or empty name with an ordinary one, so a refusal can be traced to
    // that side.
    const struct {
        const char* user;
        const char* host;
    } hostile[] = {
        {"-oProxyCommand=touch /tmp/owned", "192.168.1.20"},
        {"alice", "-oProxyCommand=x"},
        {"al ice", "192.168.1.20"},
        {"alice@evil", "192.168.1.20"},
        {"alice", "host;reboot"},
        {"alice", "host name"},
        {"", "192.168.1.20"},
        {"alice", ""},
        {"alice", "$(id)"},
    };
    for (const auto& [user, host] : hostile) {
        EXPECT_EQ(app::sshArguments(ssh(user, host)), std::nullopt) << user << " @ " << host;
    }
    // Dots, underscores, digits and inner hyphens must still pass; without this check, a builder
    // that refused everything would satisfy the loop.
    EXPECT_TRUE(app::sshArguments(ssh("svc_backup.2-x", "mac-mini.local")));
}

TEST(VncViewerArguments, CarryTheQualityAndOnlyThePathOfThePassword) {
    using model::ScreenQualityPreference;
    // An empty password path leaves out -passwd altogether. The double colon marks a port number,
    // where a single one would normally mean a display number.
    EXPECT_EQ(app::vncViewerArguments("192.168.1.20", 5900, ScreenQualityPreference::adaptive, ""),
              (QStringList{"-AutoSelect=1", "192.168.1.20::5900"}));
    EXPECT_EQ(
        app::vncViewerArguments("studio.localhost", 5903, ScreenQualityPreference::full,
                                "/run/user/0/quorix-vnc-abc/passwd"),
        (QStringList{"-AutoSelect=0", "-FullColor", "-QualityLevel=9", "-CompressLevel=1",
                     "-passwd", "/run/user/0/quorix-vnc-abc/passwd", "studio.localhost::5903"}));
    EXPECT_EQ(app::vncUrl("127.0.0.1", 5903, ScreenQualityPreference::full),
              "vnc://127.0.0.1:5903?quality=full");
    // Port 0 and an absent quality are left out of the URL, giving neither ":0" nor an empty
    // query.
    EXPECT_EQ(app::vncUrl("192.168.1.20", 0, std::nullopt), "vnc://192.168.1.20");
}

}  // namespace
