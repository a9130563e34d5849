#pragma once

#include <optional>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include "model/DeviceInfo.h"

namespace app {

// One entry of the tray's menu, as the menu is built from the state.
struct StatusMenuItem {
    enum class Kind { action, separator, disabled, submenu };
    enum class Action {
        none,
        showWindow,
        refreshNow,
        connect,
        openFileTransfer,
        checkUpdates,
        installUpdate,
        quit
    };

    Kind kind = Kind::action;
    QString text;
    Action action = Action::none;
    // The device an item acts on: its slug, looked up again when the item is chosen, so a
    // list that changed since cannot make it act on another device.
    QString slug;
    // The key shown beside the item ("O" for Ctrl+O); empty for none.
    QString key;
    QList<StatusMenuItem> children;

    bool operator==(const StatusMenuItem&) const = default;
};

// What the tray's menu shows.
struct StatusMenuState {
    QList<model::DeviceInfo> remoteDevices;
    // The slugs of the devices a stream window can be opened for.
    QSet<QString> streamable;
    QSet<QString> lanReachable;
    QSet<QString> builtInP2PReachable;
    QMap<QString, QString> meshReachable;
    // The version of a newer release, when the updater knows one.
    std::optional<QString> availableReleaseVersion;
};

// The menu from the top: open and refresh, one connect item per remote device (and a file-
// transfer submenu of those that can stream), the update item and quit. Texts in the user's
// language.
QList<StatusMenuItem> statusMenuItems(const StatusMenuState& state);

// "● " for a device that answered by some route, "○ " for one that did not.
QString reachabilityMark(const model::DeviceInfo& device, const StatusMenuState& state);

}  // namespace app
