#pragma once

// Runs a program to its end and collects what it wrote. The program gets an argument vector,
// never a shell line, and nothing about the run is logged: arguments may carry secrets.

#include <chrono>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace base {

struct ChildProcessRequest {
    // A name without a slash is looked up in the PATH the child will get.
    QString program;
    QStringList arguments;
    // Empty: the caller's working directory.
    QString workingDirectory;
    // The child's environment: the caller's (or nothing when inheritEnvironment is false),
    // without the names in removeEnvironment, then with setEnvironment laid over it.
    bool inheritEnvironment = true;
    QStringList removeEnvironment;
    QMap<QString, QString> setEnvironment;
    // Written to the child's standard input, which is closed afterwards.
    QByteArray standardInput;
    // On expiry the child's process group gets SIGTERM, then SIGKILL after a short grace.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Per stream. Output beyond it is read and dropped, so the child never stalls on a full pipe.
    qsizetype maxOutputBytes = 16 * 1024 * 1024;
};

struct ChildProcessResult {
    bool started = false;
    QString startError;
    // Set when the child exited by itself; -1 otherwise.
    int exitCode = -1;
    // Set when a signal ended the child; 0 otherwise.
    int terminatingSignal = 0;
    bool timedOut = false;
    QByteArray standardOutput;
    QByteArray standardError;
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;

    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Blocks until the child has ended and been reaped; safe to call from any number of threads.
ChildProcessResult runProcess(const ChildProcessRequest& request);

}  // namespace base
