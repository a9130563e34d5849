#include "update/Updater.h"

namespace update {

namespace {

// This build has no release feed to check: it never knows of a newer release.
class NoUpdater final : public Updater {
public:
    void start() override {}
    void checkForUpdates(bool) override {}
    std::optional<Release> availableRelease() const override { return std::nullopt; }
    void installAvailableUpdate() override {}
};

}  // namespace

std::unique_ptr<Updater> makeUpdater() {
    return std::make_unique<NoUpdater>();
}

}  // namespace update
