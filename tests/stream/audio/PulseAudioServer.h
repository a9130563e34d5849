#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "base/ChildProcess.h"

namespace stream::test {

// A PulseAudio daemon of the test's own, in a private folder made for it, with two null sinks
// at 48 kHz: "Default" (the default output, whose monitor is the default input) and
// "BlackHole". This process and the programs it starts reach it, and only it, through
// PULSE_SERVER. The daemon dies with the test, even when the test crashes.
//
// A null sink that no stream asked for low latency renders two seconds at a time, and a
// stream that joins it waits for that block to end. So the server keeps a recording of small
// pieces on each sink's monitor for its whole life, and counts as started only once both
// deliver: from then on, streams start at once.
class PulseAudioServer {
public:
    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // False when the daemon did not answer; the reason is in the log.
    bool started() const { return started_; }
    QString log() const;

    // A PulseAudio client program (pacat, parec, pactl) run against this server.
    base::ChildProcessResult run(const QString& program, const QStringList& arguments,
                                 const QByteArray& input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    // Runs `arguments` with the server's environment and standard output into `output`.
    pid_t spawn(std::vector<std::string> arguments, const std::string& output);
    bool keepSinksAwake();

    QString folder_;
    std::vector<pid_t> children_;  // the daemon first
    bool started_ = false;
};

}  // namespace stream::test
