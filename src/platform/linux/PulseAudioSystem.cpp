/*
 * Answers questions about output devices and makes the audio streams, all through PulseAudio. Each
 * device query opens a connection for itself, sends one request and waits in finish() while the
 * callback fills a local variable from the loop thread. The connection closes when the query
 * returns, so nothing is cached between calls.
 */
#include "platform/linux/PulseAudioSystem.h"

#include "platform/linux/PulseConnection.h"
#include "platform/linux/PulseInputStream.h"
#include "platform/linux/PulseOutputStream.h"

namespace platform {

std::vector<AudioOutputDevice> PulseAudioSystem::outputDevices() {
    const auto connection = PulseConnection::connect();
    if (!connection) {
        return {};
    }
    std::vector<AudioOutputDevice> devices;
    // Declared after the connection so that it is released first: the connection's destructor
    // stops the loop thread, which can't be done with the loop locked.
    PulseConnection::Lock lock(*connection);
    const bool listed = connection->finish(pa_context_get_sink_info_list(
        connection->context(),
        [](pa_context*, const pa_sink_info* sink, int eol, void* found) {
            // The callback runs once per sink with eol 0, then a last time with a nonzero eol and
            // no sink.
            if (eol == 0 && sink) {
                static_cast<std::vector<AudioOutputDevice>*>(found)->push_back(
                    {sink->index, QString::fromUtf8(sink->name),
                     QString::fromUtf8(sink->description)});
            }
        },
        &devices));
    // A listing cut short is dropped whole, so callers never get part of the devices.
    return listed ? devices : std::vector<AudioOutputDevice>{};
}

std::optional<QString> PulseAudioSystem::defaultOutputDeviceName() {
    const auto connection = PulseConnection::connect();
    if (!connection) {
        return std::nullopt;
    }
    std::optional<QString> name;
    PulseConnection::Lock lock(*connection);
    const bool answered = connection->finish(pa_context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* found) {
            if (info && info->default_sink_name) {
                *static_cast<std::optional<QString>*>(found) =
                    QString::fromUtf8(info->default_sink_name);
            }
        },
        &name));
    return answered ? name : std::nullopt;
}

std::unique_ptr<AudioOutputStream> PulseAudioSystem::makeOutputStream(
    std::optional<QString> deviceName) {
    return std::make_unique<PulseOutputStream>(std::move(deviceName));
}

// Only records the source; the server is first contacted when the stream is started.
std::unique_ptr<AudioInputStream> PulseAudioSystem::makeInputStream(AudioInputSource source) {
    return std::make_unique<PulseInputStream>(source);
}

std::shared_ptr<AudioSystem> makeSystemAudio() {
    return std::make_shared<PulseAudioSystem>();
}

}  // namespace platform
