#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "viewer/RestoredStreamSession.h"

namespace app {

// The windows open when the updater quit the application, saved as update-restore.json so that
// the relaunched build opens them again.
struct UpdateRelaunchSnapshot {
    // The oldest snapshot a launch still applies.
    static constexpr double kMaxAgeSeconds = 180;

    double savedAt = 0;  // seconds since 1970, with fraction
    bool mainWindowVisible = true;
    QList<viewer::RestoredStreamSession> streams;
    std::optional<QString> fileTransferDeviceSlug;

    bool operator==(const UpdateRelaunchSnapshot&) const = default;

    // "savedAt", "mainWindowVisible" and "streams" are required; other keys are ignored.
    static std::optional<UpdateRelaunchSnapshot> fromJson(const QByteArray& data);
    QByteArray toJson() const;

    // At most kMaxAgeSeconds old at `nowSeconds`; one saved in the future counts as fresh.
    bool isFreshAt(double nowSeconds) const { return nowSeconds - savedAt <= kMaxAgeSeconds; }
};

}  // namespace app
