#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;

namespace app {

// One Quorix per user: two would fight over the host's ports and the configuration files. The
// running one holds a lock for its whole life and listens on a local socket of this user; a
// second start finds the lock taken, tells the first what it was asked for and ends.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Request { show, background };

    ~SingleInstance() override;

    // The claim of this process, or none when another instance runs; that one has then been
    // told the request (or did not answer within `answerTimeoutMs`, which `*told` says).
    // `folder` holds the socket and its lock: $XDG_RUNTIME_DIR when set, else a private folder
    // of the user's (instanceFolder()).
    static std::unique_ptr<SingleInstance> claim(const QString& folder, Request request,
                                                 bool* told = nullptr, int answerTimeoutMs = 3000);
    static QString instanceFolder(const QString& homeDir);

    const QString& socketPath() const { return socketPath_; }

signals:
    // A second start asked for the main window.
    void showRequested();

private:
    SingleInstance(int lockFd, QString socketPath);
    bool listen();
    void readRequest();

    int lockFd_ = -1;
    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

}  // namespace app
