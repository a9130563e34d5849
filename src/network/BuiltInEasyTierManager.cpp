/*
 * Runs an easytier-core child process that joins the team's mesh, with addresses, network name and
 * secret all derived by hashing the host slug and the passphrase. A start ends the old node,
 * prepares the program on a background queue, then launches on the main queue and probes the SOCKS
 * port until it answers. Work that crosses queues or timers carries a generation (a start request)
 * or a serial (one child), and is dropped when a newer one has taken over. An unexpected end
 * schedules a restart, while stop() withdraws the wish to run. Separate static functions list the
 * mesh's peers through the command-line tool.
 */
#include "network/BuiltInEasyTierManager.h"

#include <unistd.h>

#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>

#include "base/ChildProcess.h"
#include "base/Crypto.h"
#include "base/ExternalProgram.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "model/ConfigPaths.h"
#include "model/DefaultSlug.h"
#include "network/PortTest.h"

namespace network {

using namespace std::chrono_literals;
using base::L10n;

namespace {

// The derivations' fixed labels, the same in every copy of the application: a machine that
// used others would find no peer.
constexpr char kAddressLabel[] = "quorix.mesh.address.v1:";
constexpr char kNetworkLabel[] = "quorix.mesh.network.v1:";
constexpr char kSecretLabel[] = "quorix.mesh.secret.v1:";

constexpr char kCoreName[] = "easytier-core";
constexpr char kCliName[] = "easytier-cli";
constexpr char kLoopback[] = "127.0.0.1";
// nodeArguments() has the node open this port, and the readiness probe knocks on the same one.
constexpr int kSocksPort = 16089;
// The node is told to serve here and discoverPeers() asks here, so both must use the same value.
constexpr char kRpcPortal[] = "127.0.0.1:15889";
constexpr int kListenerPort = 11110;
constexpr int kListenerProbeMs = 120;
// With 25 attempts, the pauses of 250 ms alone add up to 6.25 s before a silent port is given up;
// the probes' own time comes on top.
constexpr int kReadinessProbeMs = 200;
constexpr auto kReadinessPause = 250ms;
constexpr int kReadinessAttempts = 25;
constexpr qsizetype kLogLimit = 60;
constexpr auto kCliTimeout = 2500ms;
constexpr auto kPkillTimeout = 5s;
constexpr auto kEndGrace = 3s;
constexpr char kSecretVariable[] = "ET_NETWORK_SECRET";
constexpr auto kHelpTimeout = 3s;
constexpr qsizetype kHelpOutputLimit = 1024 * 1024;

// The label goes in front of the text, so that one passphrase gives unrelated digests for the
// network name and for the secret.
base::Sha256Digest digestOf(const char* label, const QString& text) {
    QByteArray bytes(label);
    bytes += text.toUtf8();
    return base::sha256({reinterpret_cast<const uint8_t*>(bytes.constData()),
                         static_cast<std::size_t>(bytes.size())});
}

// Two digits stand for one byte: 12 digits show the first 6 bytes of the digest.
QString hexPrefix(const base::Sha256Digest& digest, int digits) {
    return QString::fromLatin1(
               QByteArray(reinterpret_cast<const char*>(digest.data()), digest.size()).toHex())
        .left(digits);
}

QString addressWith(const char* prefix, const QString& slug) {
    const auto [a, b] = BuiltInEasyTierManager::octets(slug);
    return QString::fromLatin1(prefix) + QString::number(a) + QLatin1Char('.') + QString::number(b);
}

QString stoppedText() {
    return L10n::pick(QStringLiteral("Stopped"), QStringLiteral("未启动"));
}

// The program to run: a private copy under the configuration folder, so that ending strays
// by that one path never touches a node that something else started. Every failure here is
// ignored; the found program runs when no usable copy results.
QString chooseProgram(const QString& found, const QString& configDir, const QString& copy) {
    // Only a folder created here gets the owner-only permissions; one that exists keeps what it
    // has.
    if (!QFileInfo::exists(configDir) && QDir().mkpath(configDir))
        QFile::setPermissions(
            configDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(QFileInfo(copy).path());
    const QFileInfo source(found);
    if (!source.exists())
        return found;
    // When the search finds the private copy itself, perhaps through a link, going on could remove
    // the very file that is to be copied.
    if (source.canonicalFilePath() == QFileInfo(copy).canonicalFilePath())
        return found;
    const QFileInfo existing(copy);
    // An executable copy of equal size is kept, which spares a new copy at each start. A found
    // program of another size replaces it.
    if (existing.isFile() && existing.size() == source.size() && existing.isExecutable())
        return copy;
    // QFile::copy() does not overwrite, so the old copy has to go first.
    QFile::remove(copy);
    QFile::copy(found, copy);
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    return base::isExecutableFile(copy) ? copy : found;
}

// pkill reads its pattern as an extended regular expression.
QString literalPattern(const QString& path) {
    static const QString special = QStringLiteral(".[]()*+?{}|^$\\");
    QString pattern;
    for (const QChar c : path) {
        if (special.contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return pattern;
}

// A program file as the --help check knew it: another version in its place is asked again.
QString programIdentity(const QString& path) {
    const QFileInfo info(path);
    return info.absoluteFilePath() + QLatin1Char('\n') + QString::number(info.size()) +
           QLatin1Char('\n') + QString::number(info.lastModified().toMSecsSinceEpoch());
}

// At most one of the two is filled: startError when the program could not be run, refusal when it
// ran but did not pass. Both empty means that it passed.
struct SecretCheck {
    QString startError;
    QString refusal;
};

// The node takes its secret from its environment, where other users cannot read it, and its
// --help says so on the secret's line ("[env: ET_NETWORK_SECRET=]"). A program whose help does
// not name the variable would run without a secret, outside the team's mesh.
SecretCheck checkSecretFromEnvironment(const QString& program) {
    base::ChildProcessRequest request;
    request.program = program;
    request.arguments = {QStringLiteral("--help")};
    // The help would show the value of one that this process happens to have.
    request.removeEnvironment = {QString::fromLatin1(kSecretVariable)};
    request.timeout = kHelpTimeout;
    request.maxOutputBytes = kHelpOutputLimit;
    const base::ChildProcessResult result = base::runProcess(request);
    if (!result.started)
        return {result.startError, {}};
    if (result.timedOut)
        return {{},
                QStringLiteral("Not starting easytier-core: its --help did not finish within "
                               "%1 s, so it is not known to take the network secret from its "
                               "environment")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(kHelpTimeout).count())};
    // Either output stream may carry the help text, so both are searched. The exit code plays no
    // part.
    if (!result.standardOutput.contains(kSecretVariable) &&
        !result.standardError.contains(kSecretVariable))
        return {{},
                QStringLiteral("Not starting easytier-core: its --help does not list %1, so it "
                               "would run without the network secret")
                    .arg(QString::fromLatin1(kSecretVariable))};
    return {};
}

// Only this user's processes: another user's program that happens to name the same path is
// none of ours. The pattern comes after "--", so that it is never read as an option.
void endStrays(const QString& copy) {
    base::ChildProcessRequest request;
    request.program = QStringLiteral("/usr/bin/pkill");
    request.arguments = {QStringLiteral("-U"), QString::number(getuid()), QStringLiteral("-f"),
                         QStringLiteral("--"), literalPattern(copy)};
    request.timeout = kPkillTimeout;
    base::runProcess(request);
}

// A missing field and one that is not a string both give an empty text, so callers need to test
// for emptiness only.
QString stringField(const QJsonObject& row, const char* key) {
    const QJsonValue value = row.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

QString firstPiece(const QString& text, QChar separator) {
    const QStringList pieces = text.split(separator, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? text : pieces.first();
}

// A number counts only when it lies inside the range of a 64-bit integer.
std::optional<int64_t> latencyOf(const QJsonValue& value, bool integerOnly) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || (integerOnly && std::trunc(number) != number))
        return std::nullopt;
    const double rounded = std::round(number);
    // The lower bound is itself a valid 64-bit integer, the upper one is one too large, hence "<"
    // and ">=". The cast below would be undefined outside this range.
    if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
        return std::nullopt;
    // An integer too large for a double's precision keeps all its digits.
    return value.toInteger(static_cast<qint64>(rounded));
}

// What the node prints is logged; the network secret and the passphrase it was given never.
QString redacted(QString line, const QStringList& secrets) {
    for (const QString& secret : secrets) {
        // An empty search text would match at every position and fill the line with asterisks.
        if (!secret.isEmpty())
            line.replace(secret, QStringLiteral("***"));
    }
    return line;
}

}  // namespace

BuiltInEasyTierManager::Options BuiltInEasyTierManager::Options::defaults() {
    Options options;
    options.searchFolders = base::programSearchFolders(QDir::homePath());
    options.configDir = model::ConfigPaths::forCurrentUser().configDir();
    options.publicPeers = {QStringLiteral("tcp://mesh-a.quorix.net:11010"),
                           QStringLiteral("tcp://mesh-b.quorix.net:11010"),
                           QStringLiteral("tcp://mesh-c.quorix.net:54321")};
    return options;
}

BuiltInEasyTierManager::BuiltInEasyTierManager(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      statusText_(stoppedText()),
      queue_(QStringLiteral("quorix.mesh-node")) {
    // Single shot: childEnded() arms it once for each lost node, and start() and stop() both
    // disarm it.
    restartTimer_.setSingleShot(true);
    connect(&restartTimer_, &QTimer::timeout, this, &BuiltInEasyTierManager::start);
}

BuiltInEasyTierManager::~BuiltInEasyTierManager() {
    // The node ends through stop(); one still held, or still ending after SIGTERM, goes with
    // its manager rather than outliving it.
    for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // Disconnected first, because waiting for the child would otherwise deliver finished() to
        // a manager that is being destroyed. Each node is created as a child object of the
        // manager, so this loop reaches the current one as well as those still ending.
        child->disconnect(this);
        child->kill();
        child->waitForFinished(1000);
    }
}

// The first call fixes the thread that the manager belongs to. It has to be the main one, since
// background results come back through the main queue and touch members without a lock.
BuiltInEasyTierManager& BuiltInEasyTierManager::shared() {
    // Never destroyed: the node ends through stop(), not through the end of the process.
    static BuiltInEasyTierManager* const instance = new BuiltInEasyTierManager(Options::defaults());
    return *instance;
}

// Trimming and lowering the case make " Mac" and "mac" the same host. Each octet lies between 1
// and 250: a digest byte of 0 gives 1, 249 gives 250 and 250 gives 1 again, so neither 0 nor 255
// can occur. The same pair ends both the node address and the proxy address, which lets any peer
// work out both from the slug.
std::pair<int, int> BuiltInEasyTierManager::octets(const QString& slug) {
    const base::Sha256Digest digest = digestOf(kAddressLabel, slug.trimmed().toLower());
    return {1 + digest[0] % 250, 1 + digest[1] % 250};
}

QString BuiltInEasyTierManager::mappedProxyIP(const QString& slug) {
    return addressWith("10.145.", slug);
}

QString BuiltInEasyTierManager::nodeIP(const QString& slug) {
    return addressWith("10.144.", slug);
}

QString BuiltInEasyTierManager::networkHash(const QString& passphrase) {
    return hexPrefix(digestOf(kNetworkLabel, passphrase), 12);
}

// Unlike the slug, the passphrase is hashed exactly as given, so a difference in case or a
// trailing space leads to another network. The name is visible among the node's arguments; the
// secret comes from a digest with another label, so the name's digits are not a part of it.
BuiltInEasyTierManager::NetworkCredentials BuiltInEasyTierManager::networkCredentials(
    const QString& passphrase) {
    return {QStringLiteral("quorix-") + networkHash(passphrase),
            hexPrefix(digestOf(kSecretLabel, passphrase), 24)};
}

QStringList BuiltInEasyTierManager::trimmedPeers(const QStringList& peers) {
    QStringList kept;
    for (const QString& peer : peers) {
        const QString trimmed = peer.trimmed();
        if (!trimmed.isEmpty())
            kept << trimmed;
    }
    return kept;
}

bool BuiltInEasyTierManager::isPeerUrl(const QString& peer) {
    static const QRegularExpression form(QStringLiteral(
        R"(^[A-Za-z][A-Za-z0-9+.\-]*://(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9](?:[A-Za-z0-9.\-]*[A-Za-z0-9])?)):([0-9]{1,5})$)"));
    const QRegularExpressionMatch match = form.match(peer);
    if (!match.hasMatch())
        return false;
    // The expression admits any one to five digits, so 0 and 70000 get this far and are refused
    // here.
    const int port = match.captured(3).toInt();
    if (port < 1 || port > 65535)
        return false;
    // The bracket pattern checks characters only; QHostAddress decides whether they form an
    // address. An IPv4 address in brackets is refused too.
    if (match.hasCaptured(1))
        return QHostAddress(match.captured(1)).protocol() == QAbstractSocket::IPv6Protocol;
    return !match.captured(2).contains(QStringLiteral(".."));
}

// Builds the command line without the secret, which launch() hands over in the environment. The
// /16 puts all 10.144.x.y nodes into one subnet. The proxy mapping announces this machine's
// loopback address under proxyIP, and parseRoutes() reads the same arrow form from the other
// nodes' entries.
QStringList BuiltInEasyTierManager::nodeArguments(const NodeCommand& command) {
    QStringList arguments = {
        QStringLiteral("--no-tun"),
        QStringLiteral("--network-name"),
        command.credentials.name,
        QStringLiteral("-i"),
        command.nodeIP + QStringLiteral("/16"),
        QStringLiteral("--hostname"),
        command.slug,
        QStringLiteral("--proxy-networks"),
        QStringLiteral("127.0.0.1/32->") + command.proxyIP + QStringLiteral("/32"),
        QStringLiteral("--socks5"),
        QString::number(kSocksPort),
        QStringLiteral("--rpc-portal"),
        QString::fromLatin1(kRpcPortal),
        QStringLiteral("--enable-kcp-proxy"),
        QStringLiteral("--multi-thread"),
        QStringLiteral("--console-log-level"),
        QStringLiteral("warn"),
    };
    // With the port already taken the node runs without a listener of its own and still contacts
    // its peers.
    if (command.listenerInUse) {
        arguments << QStringLiteral("--no-listener");
    } else {
        const QString port = QString::number(kListenerPort);
        arguments << QStringLiteral("--listeners") << QStringLiteral("udp://0.0.0.0:") + port
                  << QStringLiteral("tcp://0.0.0.0:") + port;
    }
    QStringList peers;
    for (const QString& peer : trimmedPeers(command.customPeers)) {
        if (isPeerUrl(peer))
            peers << peer;
    }
    // A node without any peer could never join the mesh, so the public ones step in.
    if (command.usePublicPeers || peers.isEmpty()) {
        for (const QString& peer : command.publicPeers) {
            if (!peers.contains(peer))
                peers << peer;
        }
    }
    for (const QString& peer : peers)
        arguments << QStringLiteral("-p") << peer;
    return arguments;
}

// Turns the tool's JSON route table into peers. Anything but an array of objects gives an empty
// list; within a sound table, rows that do not fit are skipped one by one.
QList<BuiltInEasyTierManager::DiscoveredPeer> BuiltInEasyTierManager::parseRoutes(
    const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    const QJsonArray rows = document.array();
    // Checked for the whole table before any row is used, so one entry of the wrong type discards
    // the answer instead of yielding a partial list.
    for (const QJsonValue& row : rows) {
        if (!row.isObject())
            return {};
    }
    QList<DiscoveredPeer> peers;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QJsonValue nextHop = row.value(QLatin1String("next_hop_hostname"));
        if (nextHop.isString() &&
            nextHop.toString().compare(QLatin1String("Local"), Qt::CaseInsensitive) == 0)
            continue;
        const QString ipv4 = stringField(row, "ipv4");
        const QString hostname = stringField(row, "hostname");
        const QString proxyCidrs = stringField(row, "proxy_cidrs");
        // The host name becomes a tunnel's name and reaches command lines.
        if (ipv4.isEmpty() || !model::isValidSlug(hostname))
            continue;
        const QString node = firstPiece(ipv4, QLatin1Char('/'));
        // Only addresses in the range that nodeIP() hands out count as nodes of this kind.
        if (!node.startsWith(QLatin1String("10.144.")))
            continue;
        QString proxy;
        const QStringList routes = proxyCidrs.split(QLatin1Char(','), Qt::SkipEmptyParts);
        const QString route = routes.isEmpty() ? QString() : routes.first().trimmed();
        if (!route.isEmpty()) {
            const qsizetype arrow = route.lastIndexOf(QLatin1String("->"));
            proxy = firstPiece(arrow < 0 ? route : route.mid(arrow + 2), QLatin1Char('/'));
        }
        // A route that names no address (such as "127.0.0.1/32->") leaves the mapped one.
        if (proxy.isEmpty())
            proxy = mappedProxyIP(hostname);
        // The latency of the whole path is preferred, but only as a whole number. Otherwise the
        // latency to the next hop is rounded, and with neither the peer is listed without one.
        std::optional<int64_t> latency = latencyOf(row.value(QLatin1String("path_latency")), true);
        if (!latency)
            latency = latencyOf(row.value(QLatin1String("next_hop_lat")), false);
        peers.append({hostname, node, proxy, latency});
    }
    return peers;
}

// Blocks its caller while the tool runs, with a timeout of 2.5 s. A missing tool, a failed run and
// an unreadable answer all give an empty list, which looks the same as a mesh without peers.
QList<BuiltInEasyTierManager::DiscoveredPeer> BuiltInEasyTierManager::discoverPeers(
    const QString& cliPath) {
    if (cliPath.isEmpty() || !base::isExecutableFile(cliPath))
        return {};
    base::ChildProcessRequest request;
    request.program = QFileInfo(cliPath).absoluteFilePath();
    request.arguments = {QStringLiteral("-p"), QString::fromLatin1(kRpcPortal),
                         QStringLiteral("-o"), QStringLiteral("json"), QStringLiteral("route")};
    request.timeout = kCliTimeout;
    const base::ChildProcessResult result = base::runProcess(request);
    if (!result.succeeded())
        return {};
    return parseRoutes(result.standardOutput);
}

std::optional<QString> BuiltInEasyTierManager::binaryPath() const {
    return base::locateProgram(options_.searchFolders, QString::fromLatin1(kCoreName));
}

std::optional<QString> BuiltInEasyTierManager::cliBinaryPath() const {
    return base::locateProgram(options_.searchFolders, QString::fromLatin1(kCliName));
}

// chooseProgram() writes to this path and endStrays() searches for it, so both must take it from
// here.
QString BuiltInEasyTierManager::privateCopyPath() const {
    return options_.configDir + QStringLiteral("/bin/") + QString::fromLatin1(kCoreName);
}

void BuiltInEasyTierManager::configure(bool enabled, const QString& teamSecret,
                                       const QString& hostSlug, const QStringList& customPeers,
                                       bool usePublicPeers) {
    // The defaults are filled in and the peers trimmed before the comparison below, so that an
    // edit in white space alone does not restart a running node.
    const QString slug =
        hostSlug.isEmpty() ? model::defaultSlug(QSysInfo::machineHostName()) : hostSlug;
    const QStringList peers = trimmedPeers(customPeers);
    const bool changed = enabled != desiredEnabled_ || teamSecret != desiredTeamSecret_ ||
                         slug != desiredSlug_ || peers != desiredCustomPeers_ ||
                         usePublicPeers != desiredUsePublicPeers_;
    desiredEnabled_ = enabled;
    desiredTeamSecret_ = teamSecret;
    desiredSlug_ = slug;
    desiredCustomPeers_ = peers;
    desiredUsePublicPeers_ = usePublicPeers;
    // An empty passphrase counts as switched off. stop() also clears desiredEnabled_, so the next
    // call that enables the node is seen as a change.
    if (!enabled || teamSecret.isEmpty()) {
        stop();
        return;
    }
    // Unchanged settings leave a running node alone. If it is not running, for instance after a
    // failed launch or while a restart is pending, the same settings start it again at once.
    if (!changed && isRunning_)
        return;
    start();
}

// Entered from configure() and from the restart timer. Raising the generation makes launch()
// ignore any preparation that is still under way, so of several quick calls only the last one
// leads to a node.
void BuiltInEasyTierManager::start() {
    restartTimer_.stop();
    terminateCurrentProcess();
    const uint64_t generation = ++generation_;
    if (!desiredEnabled_ || desiredTeamSecret_.isEmpty()) {
        setStatusText(stoppedText());
        return;
    }
    if (!endingNodes_.isEmpty()) {
        // The new node would find the old one's ports and listener taken.
        startAfterEnding_ = generation;
        setRunning(false);
        setStatusText(L10n::pick(QStringLiteral("Starting P2P mesh..."),
                                 QStringLiteral("正在启动内置 P2P...")));
        return;
    }
    prepare(generation);
}

// Copying the program, running its --help and probing a port can all take a while, so they happen
// off the main thread. The task gets its own copies of the settings and does not touch the manager
// there; the guarded pointer is tested only back on the main queue, where the manager may be gone
// by then.
void BuiltInEasyTierManager::prepare(uint64_t generation) {
    queue_.async([self = QPointer(this), generation, folders = options_.searchFolders,
                  configDir = options_.configDir, copy = privateCopyPath(),
                  checked = secretCheckedProgram_]() mutable {
        Prepared prepared;
        prepared.found = base::locateProgram(folders, QString::fromLatin1(kCoreName));
        if (prepared.found) {
            prepared.program = chooseProgram(*prepared.found, configDir, copy);
            const QString identity = programIdentity(prepared.program);
            // A program that passed before is not asked again as long as its file is the same.
            if (identity != checked) {
                const SecretCheck check = checkSecretFromEnvironment(prepared.program);
                prepared.startError = check.startError;
                prepared.secretRefusal = check.refusal;
            }
            // Only a program that passes is remembered, so a refused one is checked anew at the
            // next start. The port is probed only when a launch will follow.
            if (prepared.startError.isEmpty() && prepared.secretRefusal.isEmpty()) {
                prepared.secretCheckedProgram = identity;
                prepared.listenerInUse =
                    isHostPortOpen(QString::fromLatin1(kLoopback), kListenerPort, kListenerProbeMs);
            }
        }
        base::mainQueue().async([self = std::move(self), generation, prepared] {
            if (self)
                self->launch(generation, prepared);
        });
    });
}

// Back on the main queue with the result of prepare(). The desired settings can be read directly
// here: a start() or stop() since then has raised the generation, and the test below ends the
// call.
void BuiltInEasyTierManager::launch(uint64_t generation, const Prepared& prepared) {
    if (generation != generation_)
        return;
    if (!prepared.found) {
        setStatusText(L10n::pick(QStringLiteral("Missing easytier-core binary"),
                                 QStringLiteral("缺少内置 easytier-core")));
        return;
    }
    const QString node = nodeIP(desiredSlug_);
    const QString proxy = mappedProxyIP(desiredSlug_);
    const NetworkCredentials credentials = networkCredentials(desiredTeamSecret_);
    // Set before the checks on the program, so the addresses are shown even when the node cannot
    // be launched.
    setLocalAddresses(node, proxy);
    if (!prepared.startError.isEmpty()) {
        showLaunchFailure(prepared.startError);
        return;
    }
    if (!prepared.secretRefusal.isEmpty()) {
        setStatusText(
            L10n::pick(QStringLiteral("easytier-core cannot take the network secret from its "
                                      "environment"),
                       QStringLiteral("easytier-core 无法从环境变量读取网络密钥")));
        appendLog(prepared.secretRefusal);
        return;
    }
    secretCheckedProgram_ = prepared.secretCheckedProgram;
    setStatusText(
        L10n::pick(QStringLiteral("Starting P2P mesh..."), QStringLiteral("正在启动内置 P2P...")));
    // nodeArguments() drops these peers silently; this is where the user learns of it.
    for (const QString& peer : desiredCustomPeers_) {
        if (!isPeerUrl(peer))
            appendLog(QStringLiteral("Ignored custom peer that is not scheme://host:port: ") +
                      peer);
    }

    auto* child = new QProcess(this);
    child->setProgram(prepared.program);
    child->setArguments(
        nodeArguments({node, proxy, desiredSlug_, credentials, prepared.listenerInUse,
                       desiredCustomPeers_, desiredUsePublicPeers_, options_.publicPeers}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kSecretVariable), credentials.secret);
    child->setProcessEnvironment(environment);
    // readyRead follows the standard output, so without merging the node's error messages would
    // not reach childOutput().
    child->setProcessChannelMode(QProcess::MergedChannels);
    // The serial names this one child. It is recorded, and the handlers below are connected,
    // before start(), so that even an early failure finds everything in place.
    const uint64_t serial = ++lastSerial_;
    process_ = child;
    processSerial_ = serial;
    // Both the passphrase and the secret derived from it are masked in the node's output.
    const QStringList secrets = {credentials.secret, desiredTeamSecret_};
    connect(child, &QProcess::readyRead, this,
            [this, child, secrets] { childOutput(child, secrets); });
    connect(child, &QProcess::started, this,
            [this, serial, node, proxy] { launched(serial, node, proxy); });
    connect(child, &QProcess::finished, this, [this, child, serial] {
        // Deleted later, not at once, because the object is still in the middle of emitting its
        // signal.
        child->deleteLater();
        childEnded(serial);
    });
    connect(child, &QProcess::errorOccurred, this, [this, child, serial](QProcess::ProcessError e) {
        // A child that did start reports its end through finished().
        if (e != QProcess::FailedToStart)
            return;
        const QString error = child->errorString();
        child->deleteLater();
        launchFailed(serial, error);
    });
    child->start();
}

// Unlike childEnded(), this arms no restart timer: a program that cannot be launched waits for the
// next configure() or start().
void BuiltInEasyTierManager::launchFailed(uint64_t serial, const QString& error) {
    if (serial != processSerial_)
        return;
    process_ = nullptr;
    processSerial_ = 0;
    showLaunchFailure(error);
}

void BuiltInEasyTierManager::showLaunchFailure(const QString& error) {
    setStatusText(L10n::pick(QStringLiteral("Failed: "), QStringLiteral("启动失败: ")) + error);
    appendLog(QStringLiteral("Failed to launch easytier-core: ") + error);
}

// The process exists now but may not yet serve anything, so isRunning_ stays as it is until the
// readiness probes have their answer.
void BuiltInEasyTierManager::launched(uint64_t serial, const QString& nodeIP,
                                      const QString& proxyIP) {
    if (serial != processSerial_)
        return;
    appendLog(QStringLiteral("Started built-in EasyTier (") + nodeIP + QStringLiteral(" / proxy ") +
              proxyIP + QStringLiteral(" / socks5 :") + QString::number(kSocksPort) +
              QLatin1Char(')'));
    scheduleReadinessProbe(serial, proxyIP, 1);
}

// A child ended on purpose has lost its serial in terminateCurrentProcess() and stops at the test
// below. What remains is an unexpected end, which leads to a restart after the configured delay
// whatever the exit code was.
void BuiltInEasyTierManager::childEnded(uint64_t serial) {
    if (serial != processSerial_)
        return;
    process_ = nullptr;
    processSerial_ = 0;
    setRunning(false);
    if (desiredEnabled_) {
        setStatusText(
            L10n::pick(QStringLiteral("Reconnecting P2P..."), QStringLiteral("P2P 重连中...")));
        restartTimer_.start(options_.restartDelay);
    } else {
        setStatusText(stoppedText());
    }
}

void BuiltInEasyTierManager::childOutput(QProcess* child, const QStringList& secrets) {
    const QByteArray bytes = child->readAll();
    if (bytes.isEmpty())
        return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return;
    // Splits at every kind of line end, including vertical tab, form feed and the Unicode
    // separators. A "\r\n" leaves an empty piece between its two characters, which the blank test
    // removes.
    static const QRegularExpression lineEnd(
        QStringLiteral("[\\n\\x{0B}\\x{0C}\\r\\x{85}\\x{2028}\\x{2029}]"));
    static const QRegularExpression blank(QStringLiteral("^[ \\t]*$"));
    for (const QString& line : text.split(lineEnd)) {
        if (!blank.match(line).hasMatch())
            appendLog(redacted(line, secrets));
    }
}

// One round goes from the timer to the background queue for the probe and back to the main queue
// for readinessProbed(). The serial is tested after the pause and again after the probe, since the
// child may be replaced during either.
void BuiltInEasyTierManager::scheduleReadinessProbe(uint64_t serial, const QString& proxyIP,
                                                    int attempt) {
    QTimer::singleShot(kReadinessPause, this, [this, serial, proxyIP, attempt] {
        if (serial != processSerial_)
            return;
        queue_.async([self = QPointer(this), serial, proxyIP, attempt]() mutable {
            const bool ready =
                isHostPortOpen(QString::fromLatin1(kLoopback), kSocksPort, kReadinessProbeMs);
            base::mainQueue().async([self = std::move(self), serial, proxyIP, attempt, ready] {
                if (self)
                    self->readinessProbed(serial, proxyIP, attempt, ready);
            });
        });
    });
}

void BuiltInEasyTierManager::readinessProbed(uint64_t serial, const QString& proxyIP, int attempt,
                                             bool ready) {
    if (serial != processSerial_)
        return;
    if (ready) {
        setRunning(true);
        setStatusText(L10n::pick(QStringLiteral("P2P Ready ("), QStringLiteral("内置 P2P 就绪 (")) +
                      proxyIP + QLatin1Char(')'));
        return;
    }
    // Attempts count from 1, so the 25th is the last and no further probe follows it.
    if (attempt < kReadinessAttempts) {
        scheduleReadinessProbe(serial, proxyIP, attempt + 1);
        return;
    }
    // A matching serial means that process_ is set, because the two are always cleared together. A
    // node that is still alive after the last attempt counts as running, but its text says
    // "Running" instead of "Ready", since the port has not answered.
    if (process_->state() == QProcess::Running) {
        setRunning(true);
        setStatusText(
            L10n::pick(QStringLiteral("P2P Running ("), QStringLiteral("内置 P2P 运行中 (")) +
            proxyIP + QLatin1Char(')'));
    }
}

// Keeps the newest 60 lines and drops the oldest.
void BuiltInEasyTierManager::appendLog(const QString& line) {
    logs_.append(line);
    if (logs_.size() > kLogLimit)
        logs_.remove(0, logs_.size() - kLogLimit);
    emit logsChanged();
}

// Asks the current node to end without waiting for it. The child moves to endingNodes_, which
// holds back a new launch until endingNodeEnded() has seen it go. Its handlers from launch() stay
// connected and still delete the object, but the cleared serial keeps them from changing any
// state.
void BuiltInEasyTierManager::terminateCurrentProcess() {
    if (QProcess* child = std::exchange(process_, nullptr)) {
        // Forgotten first, so that its end changes nothing and schedules no restart.
        processSerial_ = 0;
        // A child that is still starting counts as well, hence the second handler below for one
        // that fails to start.
        if (child->state() != QProcess::NotRunning) {
            endingNodes_.append(child);
            // A child that never started reports no finished().
            connect(child, &QProcess::finished, this, [this, child] { endingNodeEnded(child); });
            connect(child, &QProcess::errorOccurred, this,
                    [this, child](QProcess::ProcessError error) {
                        if (error == QProcess::FailedToStart)
                            endingNodeEnded(child);
                    });
            child->terminate();
            // SIGKILL follows when SIGTERM has had no effect for 3 s. The timer is bound to the
            // child, so it lapses when the child is deleted earlier.
            QTimer::singleShot(kEndGrace, child, [child] { child->kill(); });
        } else {
            child->deleteLater();
        }
    }
    // Posted even when there was no child, to catch nodes left by an earlier run. start() calls
    // this before prepare() posts its own task, and that order matters: a sweep that ran after the
    // launch would end the new node, whose command line holds the same path.
    queue_.async([copy = privateCopyPath()] { endStrays(copy); });
}

void BuiltInEasyTierManager::endingNodeEnded(QProcess* child) {
    // The waiting start goes ahead only once the last ending node is gone.
    if (!endingNodes_.removeOne(child) || !endingNodes_.isEmpty())
        return;
    // Taken out and reset to 0, so that a request is used once. A stop() since then has raised
    // generation_, and the request lapses.
    const uint64_t generation = std::exchange(startAfterEnding_, 0);
    if (generation != 0 && generation == generation_)
        prepare(generation);
}

// Returns while the node may still be ending; the status already reads as stopped. Raising the
// generation cancels a preparation under way as well as a start that waits for an old node.
void BuiltInEasyTierManager::stop() {
    desiredEnabled_ = false;
    restartTimer_.stop();
    terminateCurrentProcess();
    ++generation_;
    setRunning(false);
    setStatusText(stoppedText());
}

// Like the two setters below, this signals only a real change and stores the value before it
// emits, so a receiver that reads it back gets the new one.
void BuiltInEasyTierManager::setRunning(bool running) {
    if (running == isRunning_)
        return;
    isRunning_ = running;
    emit isRunningChanged();
}

void BuiltInEasyTierManager::setLocalAddresses(const QString& nodeIP, const QString& proxyIP) {
    if (nodeIP != localNodeIP_) {
        localNodeIP_ = nodeIP;
        emit localNodeIPChanged();
    }
    if (proxyIP != localProxyIP_) {
        localProxyIP_ = proxyIP;
        emit localProxyIPChanged();
    }
}

void BuiltInEasyTierManager::setStatusText(const QString& text) {
    if (text == statusText_)
        return;
    statusText_ = text;
    emit statusTextChanged();
}

}  // namespace network
