/*
 * Builds the long-lived services of the real machine and wires them into the environment that
 * QuorManager works with. The constructor makes the timers, audio, clipboard and host;
 * environment() then hands them out together with process-wide singletons and factories for
 * windows and sessions. Several entries are raw pointers or capture `this`, so this object has to
 * outlive whatever was built from the environment.
 */
#include "app/SystemServices.h"

#include <QCoreApplication>

#include "app/ClientTunnels.h"
#include "app/ControlCentreClient.h"
#include "app/FileTransferWindowController.h"
#include "app/HostAgentPaths.h"
#include "app/HostComposition.h"
#include "app/HostErrorLog.h"
#include "app/PlainStreamWindow.h"
#include "base/ExternalProgram.h"
#include "files/FileTransferClientSession.h"
#include "host/VirtualDisplayManager.h"
#include "network/BuiltInEasyTierManager.h"
#include "platform/AudioSystem.h"
#include "platform/linux/AvahiServiceDiscovery.h"
#include "platform/linux/QtClipboard.h"

namespace app {

SystemServices::SystemServices()
    : paths_(model::ConfigPaths::forCurrentUser()),
      timers_(makeQtMainThreadTimers()),
      audio_(platform::makeSystemAudio()),
      clipboard_(std::make_unique<platform::QtClipboard>()) {
    // Made in the body, when paths_ is already set, since the log files derive from it. The
    // failure callback holds its own copy of the agent paths and so does not depend on this
    // object.
    host_ = std::make_unique<HostComposition>(HostComposition::Options{
        .bridgePort = 6088,
        .datagramPort = 6089,
        .diagLogPath = paths_.streamDiagLogFile(),
        .punchLogPath = paths_.udpPunchLogFile(),
        .hasHostCredential = [] { return model::KeychainStore::shared().hasHostCredential(); },
        .loadHostCredential = [] { return model::KeychainStore::shared().loadHostCredential(); },
        .virtualDisplays = &host::VirtualDisplayManager::shared(),
        .warn = [](const QString& text) { qWarning("Quorix: %s", qUtf8Printable(text)); },
        // Beside the tunnel's errors: a host that cannot serve is the same trouble to its user.
        .reportListenFailure =
            [agentPaths = HostAgentPaths(paths_.homeDir(), paths_.configDir())](
                const QString& reason) { appendHostErrorLine(agentPaths, reason); },
        .computerName = SystemProbes().computerName});
}

// Defined here because the header only forward-declares HostComposition, ClientTunnels and
// QtClipboard, and unique_ptr needs the complete types to delete them.
SystemServices::~SystemServices() = default;

// Called for each new stream window. Audio is shared by reference count, but the clipboard is a
// borrowed pointer still owned here. Credentials are passed as lookups rather than values, so a
// login saved later is found by the next lookup.
viewer::StreamViewerController::Environment SystemServices::viewerEnvironment() const {
    viewer::StreamViewerController::Environment environment;
    environment.audio = audio_;
    environment.clipboard = clipboard_.get();
    environment.loadDeviceCredential = [](const QString& slug) {
        return model::KeychainStore::shared().loadDeviceCredential(slug);
    };
    environment.hasDeviceCredential = [](const QString& slug) {
        return model::KeychainStore::shared().hasDeviceCredential(slug);
    };
    environment.meshIsRunning = [] {
        return network::BuiltInEasyTierManager::shared().isRunning();
    };
    environment.mappedProxyIP = network::BuiltInEasyTierManager::mappedProxyIP;
    return environment;
}

// Service discovery and keep-awake are made anew on each call, while the timers, host and tunnels
// handed out are the same objects every time.
QuorManagerEnvironment SystemServices::environment() {
    QuorManagerEnvironment environment;
    environment.paths = paths_;
    environment.keychain = &model::KeychainStore::shared();
    environment.timers = timers_.get();
    environment.host = host_.get();
    environment.serviceDiscovery = platform::makeAvahiServiceDiscovery();
    environment.mesh = &network::BuiltInEasyTierManager::shared();
    environment.keepAwake = platform::makeSystemKeepAwake();
    environment.programFolders = base::programSearchFolders(paths_.homeDir());
    environment.applicationPath = QCoreApplication::applicationFilePath();
    // Made on the first call only. Replacing it on a later call would destroy the object that an
    // earlier environment's `connections` still points to.
    if (!tunnels_) {
        ClientTunnels::Environment tunnels;
        tunnels.programFolders = environment.programFolders;
        tunnels.meshRunning = [] { return network::BuiltInEasyTierManager::shared().isRunning(); };
        tunnels.mappedProxyIP = network::BuiltInEasyTierManager::mappedProxyIP;
        tunnels.loadDeviceCredential = [](const QString& slug) {
            return model::KeychainStore::shared().loadDeviceCredential(slug);
        };
        tunnels.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
        tunnels_ = std::make_unique<ClientTunnels>(std::move(tunnels));
    }
    environment.connections = tunnels_.get();
    // The manager comes in as an argument, so this factory captures nothing and can be stored
    // before any manager exists.
    environment.makeControlCentre = [](QuorManager& manager) -> std::unique_ptr<ControlCentre> {
        return std::make_unique<ControlCentreClient>(manager, model::ControlCentreEndpoints{});
    };
    // Captures `this` to build a fresh viewer environment per window, with the audio and clipboard
    // owned here.
    environment.makeStreamViewer = [this](StreamViewerRequest request) {
        return std::make_unique<PlainStreamWindow>(std::move(request), viewerEnvironment(), paths_);
    };
    environment.makeFileTransferSession = [](const model::DeviceInfo& device,
                                             model::StreamTransportMode transport,
                                             viewer::StreamViewerController::ResolveRoute route) {
        return std::make_unique<files::FileTransferClientSession>(device, transport,
                                                                  std::move(route));
    };
    environment.makeFileTransferWindow = [](QuorManager& manager, const model::DeviceInfo& device) {
        return std::make_unique<FileTransferWindowController>(manager, device);
    };
    return environment;
}

}  // namespace app
