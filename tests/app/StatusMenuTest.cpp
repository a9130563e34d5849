/*
 * Checks the status menu as plain text, without a tray or a window. A table pairs menu states with
 * the lines they should give; the test builds the items for a state, flattens them to one line per
 * entry and compares the whole list, so order, separators and missing entries count too. The
 * language is set for the whole process, so it is pinned before the items are built and given back
 * after each case.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "app/StatusMenu.h"
#include "base/L10n.h"

namespace {

using app::StatusMenuItem;
using app::StatusMenuState;
using Action = StatusMenuItem::Action;

// Left out, the online flag stays unset, which is not the same as false. Both give the hollow mark
// unless a reachability set names the device.
model::DeviceInfo device(const QString& slug, const QString& name,
                         std::optional<bool> online = std::nullopt) {
    model::DeviceInfo info;
    info.slug = slug;
    info.name = name;
    info.online = online;
    return info;
}

// There is no default branch, so a compiler can warn when an action is added without a name here;
// the return after the switch is for a value outside the enumeration.
QString actionName(Action action) {
    switch (action) {
        case Action::none:
            return QStringLiteral("none");
        case Action::showWindow:
            return QStringLiteral("showWindow");
        case Action::refreshNow:
            return QStringLiteral("refreshNow");
        case Action::connect:
            return QStringLiteral("connect");
        case Action::openFileTransfer:
            return QStringLiteral("openFileTransfer");
        case Action::checkUpdates:
            return QStringLiteral("checkUpdates");
        case Action::installUpdate:
            return QStringLiteral("installUpdate");
        case Action::quit:
            return QStringLiteral("quit");
    }
    return {};
}

// One line per item, a submenu's items indented under it: what a failure shows.
void describe(const QList<StatusMenuItem>& items, const QString& indent, QStringList& lines) {
    for (const StatusMenuItem& item : items) {
        switch (item.kind) {
            case StatusMenuItem::Kind::separator:
                lines << indent + QStringLiteral("---");
                break;
            case StatusMenuItem::Kind::disabled:
                lines << indent + QStringLiteral("(disabled) ") + item.text;
                break;
            case StatusMenuItem::Kind::submenu:
                lines << indent + item.text + QStringLiteral(" >");
                // Four more blanks per level: Alpha below "File Transfer >" becomes "    ● Alpha
                // [openFileTransfer alpha]".
                describe(item.children, indent + QStringLiteral("    "), lines);
                break;
            case StatusMenuItem::Kind::action: {
                // The bracket holds the action, then the slug, then the key, the last two just
                // when set: "● Connect Alpha [connect alpha]" has a slug and no key, "Quit Quorix
                // [quit Ctrl+Q]" a key and no slug.
                QString line = indent + item.text + QStringLiteral(" [") + actionName(item.action);
                if (!item.slug.isEmpty())
                    line += QStringLiteral(" ") + item.slug;
                if (!item.key.isEmpty())
                    line += QStringLiteral(" Ctrl+") + item.key;
                lines << line + QStringLiteral("]");
                break;
            }
        }
    }
}

// Starts the recursion with an empty indent, so top-level entries begin at the margin.
QStringList describe(const QList<StatusMenuItem>& items) {
    QStringList lines;
    describe(items, {}, lines);
    return lines;
}

// A row of the table. The name becomes part of the test's name, so it must be unique and hold no
// blanks or punctuation.
struct MenuCase {
    const char* name;
    StatusMenuState state;
    bool chinese;
    QStringList expected;
};

// With no streamable devices given, the expected menu has no File Transfer part, not even its
// separator.
StatusMenuState withDevices(QList<model::DeviceInfo> devices, QSet<QString> streamable = {}) {
    StatusMenuState state;
    state.remoteDevices = std::move(devices);
    state.streamable = std::move(streamable);
    return state;
}

// Marks: the device's own online flag, or any of the three reachability sets.
StatusMenuState reachableFourWays() {
    // "b" is flagged offline and still gets the filled mark, because one reachability set is
    // enough to outweigh the flag. "e" is flagged offline and is in no set, so its mark stays
    // hollow.
    StatusMenuState state =
        withDevices({device("a", "Online", true), device("b", "Lan", false), device("c", "P2P"),
                     device("d", "Mesh"), device("e", "Silent", false)});
    state.lanReachable = {QStringLiteral("b")};
    state.builtInP2PReachable = {QStringLiteral("c")};
    // Maps the slug to a mesh address, unlike the two plain sets above. The address does not
    // appear in the menu.
    state.meshReachable = {{QStringLiteral("d"), QStringLiteral("10.144.3.4")}};
    return state;
}

// Takes and returns a state by value, so it can be wrapped around another builder in the table.
// The version has no "v"; the menu adds it, giving "Update to v2.4.0...".
StatusMenuState updateAvailable(StatusMenuState state) {
    state.availableReleaseVersion = QStringLiteral("2.4.0");
    return state;
}

// The separators next to the device part belong to the head and the tail, so a row lists just what
// stands between them.
const QStringList kHeadEnglish{QStringLiteral("Open Quorix [showWindow Ctrl+O]"),
                               QStringLiteral("Refresh Devices [refreshNow Ctrl+R]"),
                               QStringLiteral("---")};
// Fits the rows without an update. With one, the install entry takes the place of the check, so
// those rows spell out their own ending.
const QStringList kTailEnglish{QStringLiteral("---"),
                               QStringLiteral("Check for Updates... [checkUpdates]"),
                               QStringLiteral("Quit Quorix [quit Ctrl+Q]")};

// The file transfer row names gamma before alpha, yet expects alpha first: the submenu follows the
// order of the device list and leaves beta out. "Gamma & Co" keeps its single ampersand, so the
// item text is not escaped for a menu's shortcut marks.
std::vector<MenuCase> menuCases() {
    return {
        {"NoDevices",
         {},
         false,
         kHeadEnglish + QStringList{QStringLiteral("(disabled) No other remote Macs")} +
             kTailEnglish},
        {"NoneCanStream", withDevices({device("alpha", "Alpha"), device("beta", "Beta")}), false,
         kHeadEnglish +
             QStringList{QStringLiteral("○ Connect Alpha [connect alpha]"),
                         QStringLiteral("○ Connect Beta [connect beta]")} +
             kTailEnglish},
        {"Marks", reachableFourWays(), false,
         kHeadEnglish +
             QStringList{QStringLiteral("● Connect Online [connect a]"),
                         QStringLiteral("● Connect Lan [connect b]"),
                         QStringLiteral("● Connect P2P [connect c]"),
                         QStringLiteral("● Connect Mesh [connect d]"),
                         QStringLiteral("○ Connect Silent [connect e]")} +
             kTailEnglish},
        {"OnlyStreamableInFileTransfer",
         withDevices({device("alpha", "Alpha", true), device("beta", "Beta"),
                      device("gamma", "Gamma & Co")},
                     {QStringLiteral("gamma"), QStringLiteral("alpha")}),
         false,
         kHeadEnglish +
             QStringList{QStringLiteral("● Connect Alpha [connect alpha]"),
                         QStringLiteral("○ Connect Beta [connect beta]"),
                         QStringLiteral("○ Connect Gamma & Co [connect gamma]"),
                         QStringLiteral("---"), QStringLiteral("File Transfer >"),
                         QStringLiteral("    ● Alpha [openFileTransfer alpha]"),
                         QStringLiteral("    ○ Gamma & Co [openFileTransfer gamma]")} +
             kTailEnglish},
        {"UpdateAvailable", updateAvailable({}), false,
         kHeadEnglish + QStringList{QStringLiteral("(disabled) No other remote Macs"),
                                    QStringLiteral("---"),
                                    QStringLiteral("Update to v2.4.0... [installUpdate]"),
                                    QStringLiteral("Quit Quorix [quit Ctrl+Q]")}},
        {"ChineseNoDevices",
         {},
         true,
         {QStringLiteral("打开 Quorix 主窗口 [showWindow Ctrl+O]"),
          QStringLiteral("刷新设备列表 [refreshNow Ctrl+R]"), QStringLiteral("---"),
          QStringLiteral("(disabled) 暂无其他远程设备"), QStringLiteral("---"),
          QStringLiteral("检查更新… [checkUpdates]"), QStringLiteral("退出 Quorix [quit Ctrl+Q]")}},
        {"ChineseWithDevicesAndUpdate",
         updateAvailable(withDevices({device("alpha", "阿尔法", true)}, {QStringLiteral("alpha")})),
         true,
         {QStringLiteral("打开 Quorix 主窗口 [showWindow Ctrl+O]"),
          QStringLiteral("刷新设备列表 [refreshNow Ctrl+R]"), QStringLiteral("---"),
          QStringLiteral("● 连接 阿尔法 [connect alpha]"), QStringLiteral("---"),
          QStringLiteral("双向文件互传 >"), QStringLiteral("    ● 阿尔法 [openFileTransfer alpha]"),
          QStringLiteral("---"), QStringLiteral("更新到 v2.4.0… [installUpdate]"),
          QStringLiteral("退出 Quorix [quit Ctrl+Q]")}},
    };
}

class StatusMenuItems : public testing::TestWithParam<MenuCase> {
protected:
    // Runs after a failed comparison as well, so a pinned language cannot leak into later tests of
    // the same process.
    void TearDown() override { base::L10n::overrideForTesting(std::nullopt); }
};

TEST_P(StatusMenuItems, FollowTheDevicesAndTheUpdateState) {
    const MenuCase& menu = GetParam();
    // Has to come before statusMenuItems(), since the texts are chosen while the items are built.
    base::L10n::overrideForTesting(menu.chinese);
    EXPECT_EQ(describe(app::statusMenuItems(menu.state)), menu.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusMenuItems, testing::ValuesIn(menuCases()),
                         [](const testing::TestParamInfo<MenuCase>& info) {
                             // Names the cases instead of numbering them, so a failure reads as
                             // StatusMenuItems.FollowTheDevicesAndTheUpdateState/Marks behind the
                             // prefix Table.
                             return std::string(info.param.name);
                         });

}  // namespace
