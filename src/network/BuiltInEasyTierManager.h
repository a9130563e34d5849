#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "base/DispatchQueue.h"

class QProcess;

namespace network {

// The built-in mesh node: runs `easytier-core` as a child so that every machine of a team joins
// one private mesh named after the team passphrase, reached only through the node's SOCKS5
// port on 127.0.0.1:16089. Publishes the node's state, restarts a node that ends by itself and
// lists the node's peers through `easytier-cli`.
//
// The node takes the mesh secret from its environment (ET_NETWORK_SECRET), where other users
// cannot read it, never from its command line; a node program whose --help does not list that
// variable is not started.
//
// The address plan and the values derived from the team passphrase are pure functions that
// every installation computes alike, so that every machine knows every other machine's mesh
// addresses from its slug alone.
//
// The object lives on the main thread and changes its state only there. The blocking steps of
// a start (ending strays, the private copy, the --help check, the listener probe) and each
// readiness probe run on a queue of its own; a stop() or a newer start() that comes meanwhile
// wins. A node that is replaced gets SIGTERM, and SIGKILL if it has not ended 3 s later; its
// successor, which needs the same ports and listener, starts only once it has ended. The main
// thread is not held up meanwhile.
class BuiltInEasyTierManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QString localNodeIP READ localNodeIP NOTIFY localNodeIPChanged)
    Q_PROPERTY(QString localProxyIP READ localProxyIP NOTIFY localProxyIPChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QStringList logs READ logs NOTIFY logsChanged)

public:
    // One peer of the node's route list.
    struct DiscoveredPeer {
        QString slug;       // the peer node's host name: that machine's slug
        QString virtualIP;  // its node address
        QString proxyIP;    // its proxy address
        std::optional<int64_t> latencyMs;

        bool operator==(const DiscoveredPeer&) const = default;
    };

    struct NetworkCredentials {
        QString name;    // "quorix-" and 12 lower-case hex digits
        QString secret;  // 24 lower-case hex digits
    };

    struct Options {
        // Searched in order for `easytier-core` and `easytier-cli`.
        QStringList searchFolders;
        // Its bin/ holds the private copy of the node program.
        QString configDir;
        // "scheme://host:port" URLs used when the user allows them or gave no peer of their own.
        QStringList publicPeers;
        // After a node ended by itself.
        std::chrono::milliseconds restartDelay{4000};

        // The application's folder, /usr/local/bin, ~/.local/bin, then every absolute PATH
        // entry; ~/.config/quor-remote; the team's public community peers.
        static Options defaults();
    };

    // Everything the node's command line is made of.
    struct NodeCommand {
        QString nodeIP;
        QString proxyIP;
        QString slug;
        // Only the name goes on the command line.
        NetworkCredentials credentials;
        // Something already answers on 127.0.0.1:11110.
        bool listenerInUse = false;
        QStringList customPeers;
        bool usePublicPeers = true;
        QStringList publicPeers;
    };

    explicit BuiltInEasyTierManager(Options options, QObject* parent = nullptr);
    ~BuiltInEasyTierManager() override;

    // The application's instance, made on first use, which must be on the main thread.
    static BuiltInEasyTierManager& shared();

    bool isRunning() const { return isRunning_; }
    const QString& localNodeIP() const { return localNodeIP_; }
    const QString& localProxyIP() const { return localProxyIP_; }
    const QString& statusText() const { return statusText_; }
    // The last 60 lines of the node's output and of the manager's own lines, oldest first.
    const QStringList& logs() const { return logs_; }

    // The only way the application sets the node up, after every change of the settings or
    // the passphrase. An empty slug stands for the default slug of this computer's name.
    void configure(bool enabled, const QString& teamSecret, const QString& hostSlug,
                   const QStringList& customPeers, bool usePublicPeers);
    // (Re)starts the node from the configured values; the launch itself comes later, once the
    // node it replaces has ended.
    void start();
    // Ends the node until the next configure() that enables it.
    void stop();

    std::optional<QString> binaryPath() const;
    std::optional<QString> cliBinaryPath() const;

    // The two last octets of a slug's mesh addresses, each 1 … 250. The slug is trimmed and
    // lower-cased first.
    static std::pair<int, int> octets(const QString& slug);
    // 10.145.a.b: the address at which a machine's node reaches that machine's own loopback.
    static QString mappedProxyIP(const QString& slug);
    // 10.144.a.b: the address a machine's node takes on the mesh.
    static QString nodeIP(const QString& slug);
    // The digest of the team passphrase (used as it is, not trimmed) that LAN discovery
    // advertises.
    static QString networkHash(const QString& passphrase);
    static NetworkCredentials networkCredentials(const QString& passphrase);

    // Each peer trimmed, the blank ones dropped, in order.
    static QStringList trimmedPeers(const QStringList& peers);
    // Whether a peer may reach the node's command line: "scheme://host:port" and nothing else,
    // with a host name, an IPv4 address or a bracketed IPv6 address and a port 1 … 65535.
    static bool isPeerUrl(const QString& peer);
    // The arguments of `easytier-core`; custom peers that are not peer URLs are left out. The
    // network secret is not among them: the node gets it in its environment.
    static QStringList nodeArguments(const NodeCommand& command);
    // The rows of `easytier-cli … route` output that are mesh peers with a host name that is a
    // valid slug once trimmed; empty unless the bytes are a JSON array of objects.
    static QList<DiscoveredPeer> parseRoutes(const QByteArray& json);
    // The node's peers as `easytier-cli` at `cliPath` lists them; empty on any failure. Blocks
    // its caller up to about 2.5 s; never call it on the main thread.
    static QList<DiscoveredPeer> discoverPeers(const QString& cliPath);

signals:
    void isRunningChanged();
    void localNodeIPChanged();
    void localProxyIPChanged();
    void statusTextChanged();
    void logsChanged();

private:
    // What the blocking steps of a start found.
    struct Prepared {
        std::optional<QString> found;
        QString program;  // the private copy, or the found program when there is none
        // Why the program could not be started for its --help; empty when it could.
        QString startError;
        // The log line that tells why the program cannot take the secret from its environment;
        // empty when its --help listed the variable.
        QString secretRefusal;
        // The identity of a program whose --help listed the variable.
        QString secretCheckedProgram;
        bool listenerInUse = false;
    };

    void prepare(uint64_t generation);
    void launch(uint64_t generation, const Prepared& prepared);
    void launchFailed(uint64_t serial, const QString& error);
    void showLaunchFailure(const QString& error);
    void launched(uint64_t serial, const QString& nodeIP, const QString& proxyIP);
    void childEnded(uint64_t serial);
    void childOutput(QProcess* child, const QStringList& secrets);
    void scheduleReadinessProbe(uint64_t serial, const QString& proxyIP, int attempt);
    void readinessProbed(uint64_t serial, const QString& proxyIP, int attempt, bool ready);
    void appendLog(const QString& line);
    void terminateCurrentProcess();
    void endingNodeEnded(QProcess* child);
    QString privateCopyPath() const;

    void setRunning(bool running);
    void setLocalAddresses(const QString& nodeIP, const QString& proxyIP);
    void setStatusText(const QString& text);

    const Options options_;

    bool isRunning_ = false;
    QString localNodeIP_;
    QString localProxyIP_;
    QString statusText_;
    QStringList logs_;

    // The held node and its serial number; callbacks of a replaced node carry an older serial
    // and change nothing.
    QProcess* process_ = nullptr;
    uint64_t processSerial_ = 0;
    uint64_t lastSerial_ = 0;
    // Raised by every start() and stop(): a start whose blocking steps finish after a newer
    // start() or a stop() launches nothing.
    uint64_t generation_ = 0;
    // Replaced nodes that have not ended yet, and the generation of the start that waits for
    // them (0 for none).
    QList<QProcess*> endingNodes_;
    uint64_t startAfterEnding_ = 0;

    QString desiredTeamSecret_;
    QString desiredSlug_;
    bool desiredEnabled_ = false;
    QStringList desiredCustomPeers_;
    bool desiredUsePublicPeers_ = true;
    // The program (path, size and time of change) whose --help last listed the secret's
    // variable: it is not asked again until it changes.
    QString secretCheckedProgram_;
    QTimer restartTimer_;

    // Last, so that it drains first: its tasks hold no member, only copies and a weak pointer.
    base::DispatchQueue queue_;
};

}  // namespace network
