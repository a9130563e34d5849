// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Layouts

// The main window's frame: header, the selected tab, footer, and the sheets over them.
Item {
    id: root

    required property var shell
    readonly property var main: shell.mainState
    property bool showingAddManual: false
    // The slug of the device whose log sheet is open; empty for none.
    property string logSlug: ""
    property bool showingHostLog: false

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HeaderBar {
            Layout.fillWidth: true
            main: root.main
        }
        Divider { Layout.fillWidth: true }

        // Only the selected tab exists, so a tab starts afresh each time it is chosen.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: [devicesTab, shareTab, settingsTab][root.main.selectedTab] ?? devicesTab
        }

        Divider { Layout.fillWidth: true }
        FooterBar {
            Layout.fillWidth: true
            main: root.main
        }
    }

    Component {
        id: devicesTab
        DevicesTab {
            main: root.main
            onAddManual: root.showingAddManual = true
            onShowLogs: slug => root.logSlug = slug
            onEditCreds: slug => root.main.credentials.openDevice(slug)
        }
    }
    Component {
        id: shareTab
        ShareTab {
            main: root.main
            tabs: root.shell.tabsState
            onShowHostLogs: root.showingHostLog = true
            onEditHostCredentials: root.main.credentials.openHost()
        }
    }
    Component {
        id: settingsTab
        SettingsTab {
            main: root.main
            tabs: root.shell.tabsState
        }
    }

    Loader {
        active: root.showingAddManual
        sourceComponent: AddMachineSheet {
            main: root.main
            nextPort: root.main.nextPort
            onClosed: root.showingAddManual = false
            Component.onCompleted: open()
        }
    }

    Loader {
        active: root.logSlug.length > 0
        sourceComponent: LogSheet {
            readonly property var device: root.main.device(root.logSlug)
            main: root.main
            heading: root.main.deviceLogTitle(device.name ?? "")
            // Read again at every log change while the sheet is open.
            lines: root.main.logRevision, root.main.deviceLogLines(root.logSlug)
            onClosed: root.logSlug = ""
            Component.onCompleted: open()
        }
    }

    Loader {
        active: root.main.wizard.showing
        sourceComponent: SetupWizard {
            wizard: root.main.wizard
            Component.onCompleted: open()
        }
    }

    Loader {
        active: root.main.credentials.showing
        sourceComponent: CredentialSheet {
            credentials: root.main.credentials
            Component.onCompleted: open()
        }
    }

    Loader {
        active: root.showingHostLog
        sourceComponent: LogSheet {
            main: root.main
            heading: root.main.hostLogTitle()
            hostLog: true
            lines: root.main.hostLogLines()
            onClosed: root.showingHostLog = false
            Component.onCompleted: open()
        }
    }
}
