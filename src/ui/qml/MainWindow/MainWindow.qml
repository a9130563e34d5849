// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// The main window: its menu bar over the frame. Closing it only hides it; the tray, a second
// start or the menu shows it again with the same tab.
ApplicationWindow {
    id: window

    required property var shell

    visible: false
    width: 700
    height: 520
    minimumWidth: 660
    minimumHeight: 490
    title: "Quorix"
    color: Palette.windowBackground

    onClosing: close => {
        close.accepted = false
        window.hide()
    }

    // The Edit menu acts on the item that had the focus before the menus took it (they do while
    // they are used), when it can.
    property Item editTarget: null
    onActiveFocusItemChanged: {
        if (activeFocusItem && !inMenus(activeFocusItem))
            editTarget = activeFocusItem
    }
    function inMenus(item) {
        for (let at = item; at; at = at.parent) {
            if (at === window.menuBar)
                return true
            for (let index = 0; index < window.menuBar.count; ++index) {
                const menu = window.menuBar.menuAt(index)
                if (menu.contentItem && at === menu.contentItem.parent)
                    return true
            }
        }
        return false
    }
    function editFocused(method) {
        const item = window.editTarget
        if (item && typeof item[method] === "function")
            item[method]()
    }

    menuBar: MenuBar {
        Menu {
            title: "Quorix"
            Action {
                text: L10n.isChinese ? "关于 Quorix" : "About Quorix"
                onTriggered: about.open()
            }
            Action {
                text: L10n.isChinese ? "检查更新…" : "Check for Updates..."
                onTriggered: window.shell.checkUpdatesFromMenu()
            }
            MenuSeparator {}
            Action {
                text: L10n.isChinese ? "设置…" : "Settings..."
                onTriggered: window.shell.openSettingsTab()
            }
            MenuSeparator {}
            Action {
                text: L10n.isChinese ? "隐藏 Quorix" : "Hide Quorix"
                shortcut: "Ctrl+H"
                onTriggered: window.shell.hideWindow()
            }
            MenuSeparator {}
            Action {
                text: L10n.isChinese ? "退出 Quorix" : "Quit Quorix"
                onTriggered: window.shell.quitApp()
            }
        }
        Menu {
            title: L10n.isChinese ? "编辑" : "Edit"
            Action {
                text: L10n.isChinese ? "撤销" : "Undo"
                shortcut: "Ctrl+Z"
                onTriggered: window.editFocused("undo")
            }
            Action {
                text: L10n.isChinese ? "重做" : "Redo"
                shortcut: "Ctrl+Shift+Z"
                onTriggered: window.editFocused("redo")
            }
            MenuSeparator {}
            Action {
                text: L10n.isChinese ? "剪切" : "Cut"
                shortcut: "Ctrl+X"
                onTriggered: window.editFocused("cut")
            }
            Action {
                text: L10n.isChinese ? "拷贝" : "Copy"
                shortcut: "Ctrl+C"
                onTriggered: window.editFocused("copy")
            }
            Action {
                text: L10n.isChinese ? "粘贴" : "Paste"
                shortcut: "Ctrl+V"
                onTriggered: window.editFocused("paste")
            }
            Action {
                text: L10n.isChinese ? "全选" : "Select All"
                shortcut: "Ctrl+A"
                onTriggered: window.editFocused("selectAll")
            }
        }
        Menu {
            title: L10n.isChinese ? "显示" : "View"
            Action {
                text: L10n.isChinese ? "刷新设备列表" : "Refresh Devices"
                shortcut: "Ctrl+R"
                onTriggered: window.shell.refreshNow()
            }
        }
        Menu {
            title: L10n.isChinese ? "窗口" : "Window"
            Action {
                text: L10n.isChinese ? "关闭窗口" : "Close Window"
                shortcut: "Ctrl+W"
                onTriggered: window.close()
            }
            Action {
                text: L10n.isChinese ? "最小化" : "Minimize"
                shortcut: "Ctrl+M"
                onTriggered: window.showMinimized()
            }
        }
    }

    // Quit and Settings answer in every window of the application.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.shell.quitApp()
    }
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: window.shell.openSettingsTab()
    }

    RootView {
        anchors.fill: parent
        shell: window.shell
    }

    AboutDialog {
        id: about
        version: window.shell.version
    }
}
