/*
 * Starts a file-serving bridge over a fake stream engine and supplies the two factories through
 * which an application makes its file sessions and transfer window. Construct the host first, so
 * that the port is known, then call wireInto on the environment before the application uses it.
 * The stored lambdas capture this object, so it must outlive every call to them. Each session asks
 * its resolver for a route, and the resolver counts the request before it picks an answer by the
 * device's slug.
 */
#pragma once

// The file-transfer window of a real application state over a real host file session: a bridge
// on loopback whose file path serves `root` on this machine, reached by every device's session
// except two: "offline" is routed to a port nothing listens on, "silent" never gets a route.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include "AppFakes.h"
#include "FakeHostStreamEngine.h"
#include "FileChannelBridge.h"
#include "HelperProcess.h"
#include "MainLoop.h"
#include "app/FileTransferWindowController.h"
#include "app/QuorManager.h"
#include "files/FileTransferClientSession.h"
#include "transport/WebVncBridge.h"

namespace filewindow {

using namespace std::chrono_literals;

inline model::DeviceInfo remoteDevice(const char* slug, const char* name) {
    model::DeviceInfo device;
    device.slug = QString::fromLatin1(slug);
    device.name = QString::fromUtf8(name);
    return device;
}

// Missing parent folders are made first, because QFile creates only the file itself. Old content
// is replaced, and a short write throws just as a failed open does.
inline void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

class FileWindowHost {
public:
    static constexpr const char* kSecret = "file window passphrase";
    static constexpr const char* kHostSlug = "file-window-host";

    explicit FileWindowHost(support::ScratchFolder& scratch)
        : root(QString::fromStdString(scratch.file("host"))),
          downloads(QString::fromStdString(scratch.file("Downloads"))) {
        QDir().mkpath(root);
        QDir().mkpath(downloads);
        bridge = makeFileChannelBridge(engine, QStringLiteral("File Window Host"));
        bridge->start(QString::fromLatin1(kSecret), QString::fromLatin1(kHostSlug));
        // The port is read only once the bridge reports that it is running. A bridge that is not
        // up within 5 seconds makes the constructor throw, so no test gets a half-started host.
        if (!support::waitUntil(5s, [&] { return bridge->isRunning(); }))
            throw std::runtime_error("the bridge did not start");
        port = bridge->listeningPort();
    }
    // The bridge is shared, so dropping this pointer need not end it; it is stopped explicitly
    // first.
    ~FileWindowHost() {
        bridge->stop();
        bridge.reset();
    }

    // The application's file sessions and its one file-transfer window.
    void wireInto(app::QuorManagerEnvironment& environment) {
        environment.makeFileTransferSession = [this](const model::DeviceInfo& device,
                                                     model::StreamTransportMode transport,
                                                     viewer::StreamViewerController::ResolveRoute) {
            auto session = std::make_unique<files::FileTransferClientSession>(
                device, transport,
                [this, slug = device.slug](model::StreamTransportMode,
                                           std::function<void(network::ResolvedStreamRoute)> done) {
                    // Counted ahead of the branches, so requests from "silent" and "offline" are
                    // counted too.
                    ++resolutions[slug];
                    // Returning without calling done leaves the session waiting for a route, which
                    // is neither a success nor an error.
                    if (slug == QLatin1String("silent"))
                        return;
                    network::ResolvedStreamRoute route;
                    route.routeLabel = QStringLiteral("LAN");
                    const int to = slug == QLatin1String("offline") ? 9 : port;
                    // The ticket is minted anew for each resolution, from the same secret and slug
                    // the bridge was started with; the two must stay in step.
                    route.wsURL = QUrl(QStringLiteral("ws://127.0.0.1:%1/stream?ticket=%2")
                                           .arg(to)
                                           .arg(transport::WebVncBridge::mintLocalTicket(
                                               QString::fromLatin1(kSecret),
                                               QString::fromLatin1(kHostSlug), 600)));
                    done(route);
                },
                files::FileTransferClientSession::Options{.downloadsFolder = downloads});
            return std::unique_ptr<files::FileTransferSession>(std::move(session));
        };
        environment.makeFileTransferWindow = [this](app::QuorManager& manager,
                                                    const model::DeviceInfo& device) {
            auto made = std::make_unique<app::FileTransferWindowController>(manager, device);
            // A plain pointer taken before ownership moves to the caller. It refers to the latest
            // window made and dangles once that window is destroyed.
            window = made.get();
            ++windowsMade;
            return std::unique_ptr<app::FileTransferWindow>(std::move(made));
        };
    }

    QString root;
    QString downloads;
    // Declared before the bridge, so it is destroyed after it.
    FakeHostStreamEngine engine;
    std::shared_ptr<transport::WebVncBridge> bridge;
    int port = 0;
    app::FileTransferWindowController* window = nullptr;
    int windowsMade = 0;
    std::map<QString, int> resolutions;
};

}  // namespace filewindow
