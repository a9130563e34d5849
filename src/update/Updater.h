#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

namespace update {

// The application's software update, as the shell and the main window use it: it checks a
// release feed, publishes a newer release and installs it, then quits through its hooks.
// Main thread only.
class Updater : public QObject {
    Q_OBJECT

public:
    // A release newer than the running build.
    struct Release {
        QString version;

        bool operator==(const Release&) const = default;
    };

    ~Updater() override = default;

    // Set by the shell at launch, before start().
    // The update feed; trimmed when used, empty for the built-in default.
    QString customFeedURL;
    // The local proxy port for each of the updater's HTTP sessions, none for a direct one.
    std::function<std::optional<int>()> proxyPortProvider;
    // Runs after the replacement helper has been launched, just before the application quits.
    std::function<void()> onBeforeQuit;
    // Runs after each change of the published state.
    std::function<void()> onUpdateStateChanged;

    // The first check 15 s later, then one every 6 hours.
    virtual void start() = 0;
    virtual void checkForUpdates(bool userInitiated) = 0;
    virtual std::optional<Release> availableRelease() const = 0;
    virtual void installAvailableUpdate() = 0;
    // The last progress or error message, empty for none; and whether a check or an install
    // runs. Both change with stateChanged.
    virtual QString status() const { return {}; }
    virtual bool isBusy() const { return false; }

signals:
    void stateChanged();
};

// The updater of this build.
std::unique_ptr<Updater> makeUpdater();

}  // namespace update
