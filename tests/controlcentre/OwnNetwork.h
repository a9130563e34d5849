/*
 * Gives tests a scripted HTTP server and a real tinyproxy to talk to inside the program's network
 * namespace. CannedHttpServer works from Qt signals: bytes gather per connection until a request
 * is complete, which is then recorded, handed to the callback and answered, so a test has to keep
 * the event loop running while it waits. Tinyproxy writes its configuration, starts the process
 * and waits until the port takes connections. That port is fixed, so outside a namespace of its
 * own it could meet one already in use.
 */
#pragma once

// What the control-centre tests share: their own network, and small real peers in it.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "NetworkNamespaces.h"

namespace controlcentretest {

// Set by main before the tests run, and left false when no namespace could be entered.
extern bool theOwnNetwork;
// On the namespace's loopback device, but not a loopback address.
inline constexpr const char* kRoutedAddress = "10.77.0.1";

// The do/while makes the check one statement, so it takes a semicolon and is usable under an
// unbraced if. When every selected test skips, main turns the result 0 into exit code 77.
#define NEEDS_OWN_NETWORK()                                                     \
    do {                                                                        \
        if (!controlcentretest::theOwnNetwork)                                  \
            QUORIX_E2E_SKIP("needs root and iproute2 for a network namespace"); \
    } while (0)

// One HTTP/1.1 request as a server got it.
struct SeenRequest {
    QByteArray method;
    QByteArray path;
    // A repeated header keeps its last value only.
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    // Exactly Content-Length bytes, or empty when the request has no such header.
    QByteArray body;
};

// A plain HTTP server on the main thread that answers every request by `answer`, one request
// per connection, and writes each down.
class CannedHttpServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
    };
    using Answering = std::function<Answer(const SeenRequest&)>;

    explicit CannedHttpServer(Answering answering,
                              const QHostAddress& address = QHostAddress::LocalHost,
                              quint16 port = 0)
        : answering_(std::move(answering)) {
        // Keeps an application-wide proxy, which a test may set, from applying to the listener.
        server_.setProxy(QNetworkProxy::NoProxy);
        EXPECT_TRUE(server_.listen(address, port)) << server_.errorString().toStdString();
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is drained.
            while (QTcpSocket* socket = server_.nextPendingConnection())
                serve(socket);
        });
    }

    quint16 port() const { return server_.serverPort(); }
    QString base() const {
        return QStringLiteral("http://%1:%2").arg(server_.serverAddress().toString()).arg(port());
    }
    // The reference shows later requests too; copy the list to keep a snapshot.
    const QList<SeenRequest>& seen() const { return seen_; }

private:
    void serve(QTcpSocket* socket) {
        // Shared with the readyRead handler, because a request may arrive in several pieces and
        // the bytes must outlast this call.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            SeenRequest request;
            // Splitting at the line feed leaves a carriage return on the lines, which the trimming
            // below removes.
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                           lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = request.headers.value("content-length").toLongLong();
            // For "POST /x HTTP/1.1", "Content-Length: 5" and the body "hello", end is 35 and the
            // request is complete at 35 + 4 + 5 = 44 bytes. Until then the handler returns and
            // parses afresh when more arrives.
            if (buffer->size() < end + 4 + length)
                return;
            request.body = buffer->mid(end + 4, length);
            // Recorded before the callback runs, so the callback already finds this request in
            // seen().
            seen_.append(request);
            const Answer answer = answering_(request);
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                          " Answer\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
            // Closes only after the written answer has gone out.
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
    Answering answering_;
    QList<SeenRequest> seen_;
};

// tinyproxy on 127.0.0.1:7890 with a configuration of the test's own.
class Tinyproxy {
public:
    Tinyproxy(const support::ScratchFolder& scratch, const std::string& extraLines = "") {
        const std::string config = scratch.file("tinyproxy.conf");
        QFile file(QString::fromStdString(config));
        file.open(QIODevice::WriteOnly);
        file.write(("Port 7890\nListen 127.0.0.1\nTimeout 20\nMaxClients 16\nAllow 127.0.0.1\n"
                    "LogLevel Info\nLogFile \"" +
                    scratch.file("tinyproxy.log") + "\"\n" + extraLines)
                       .c_str());
        file.close();
        // The -d option keeps tinyproxy in the foreground, so the process held here is the proxy
        // itself and not a parent that exits at once.
        process_.emplace("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", config},
                         scratch.file("tinyproxy.out"));
        logPath_ = scratch.file("tinyproxy.log");
        // A started process is not yet listening, so the port is tried for up to five seconds, 200
        // ms an attempt. A failure is recorded but does not stop the test.
        EXPECT_TRUE(support::runMainQueueUntil(std::chrono::seconds(5), [] {
            QTcpSocket probe;
            probe.setProxy(QNetworkProxy::NoProxy);
            probe.connectToHost(QHostAddress::LocalHost, 7890);
            return probe.waitForConnected(200);
        })) << "tinyproxy did not start";
    }
    // Leaves the log file in place, so log() still works afterwards.
    void stop() { process_.reset(); }
    QByteArray log() const {
        QFile file(QString::fromStdString(logPath_));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    std::optional<support::HelperProcess> process_;
    std::string logPath_;
};

}  // namespace controlcentretest
