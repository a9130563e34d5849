/*
 * Turns a snapshot of the application's state into the tray menu as plain data; nothing here opens
 * a window or runs an action. Entries are appended in the order they are shown, in groups split by
 * separators. Device entries carry the slug for whoever handles the chosen action. Texts are
 * picked while the list is built, so a new language or device state shows only after another call.
 */
#include "app/StatusMenu.h"

#include "base/L10n.h"

namespace app {

using base::L10n;
using Item = StatusMenuItem;

namespace {

Item action(const QString& text, Item::Action what, const QString& key = {},
            const QString& slug = {}) {
    return {.kind = Item::Kind::action, .text = text, .action = what, .slug = slug, .key = key};
}

Item separator() {
    return {.kind = Item::Kind::separator};
}

}  // namespace

// One route is enough: a device whose `online` is unset still gets "● " when its slug is in
// lanReachable. An unset `online` counts as not online.
QString reachabilityMark(const model::DeviceInfo& device, const StatusMenuState& state) {
    const bool reachable = device.online.value_or(false) ||
                           state.lanReachable.contains(device.slug) ||
                           state.builtInP2PReachable.contains(device.slug) ||
                           state.meshReachable.contains(device.slug);
    return reachable ? QStringLiteral("● ") : QStringLiteral("○ ");
}

QList<StatusMenuItem> statusMenuItems(const StatusMenuState& state) {
    QList<Item> items{
        action(L10n::pick(QStringLiteral("Open Quorix"), QStringLiteral("打开 Quorix 主窗口")),
               Item::Action::showWindow, QStringLiteral("O")),
        action(L10n::pick(QStringLiteral("Refresh Devices"), QStringLiteral("刷新设备列表")),
               Item::Action::refreshNow, QStringLiteral("R")),
        separator()};

    if (state.remoteDevices.isEmpty()) {
        items.append({.kind = Item::Kind::disabled,
                      .text = L10n::pick(QStringLiteral("No other remote Macs"),
                                         QStringLiteral("暂无其他远程设备"))});
    } else {
        // Filled during the loop but appended after it, so the submenu stands below the connect
        // items, and its separator appears only when some device can stream.
        Item files{
            .kind = Item::Kind::submenu,
            .text = L10n::pick(QStringLiteral("File Transfer"), QStringLiteral("双向文件互传"))};
        for (const model::DeviceInfo& device : state.remoteDevices) {
            const QString mark = reachabilityMark(device, state);
            items.append(action(mark +
                                    L10n::pick(QStringLiteral("Connect"), QStringLiteral("连接")) +
                                    QLatin1Char(' ') + device.name,
                                Item::Action::connect, {}, device.slug));
            if (state.streamable.contains(device.slug))
                files.children.append(
                    action(mark + device.name, Item::Action::openFileTransfer, {}, device.slug));
        }
        if (!files.children.isEmpty()) {
            items.append(separator());
            items.append(files);
        }
    }

    items.append(separator());
    // Exactly one update entry is shown: a known version "1.2" gives "Update to v1.2..." with
    // installUpdate, none gives the check.
    if (state.availableReleaseVersion)
        items.append(action(L10n::pick(QStringLiteral("Update to v") +
                                           *state.availableReleaseVersion + QStringLiteral("..."),
                                       QStringLiteral("更新到 v") + *state.availableReleaseVersion +
                                           QStringLiteral("…")),
                            Item::Action::installUpdate));
    else
        items.append(
            action(L10n::pick(QStringLiteral("Check for Updates..."), QStringLiteral("检查更新…")),
                   Item::Action::checkUpdates));
    items.append(action(L10n::pick(QStringLiteral("Quit Quorix"), QStringLiteral("退出 Quorix")),
                        Item::Action::quit, QStringLiteral("Q")));
    return items;
}

}  // namespace app
