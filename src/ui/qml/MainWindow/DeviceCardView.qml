// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One remote machine: its reachability, its routes and its actions; files dropped on it go to
// the machine. Everything it shows comes in `card`.
Rectangle {
    id: cardView

    required property var card
    readonly property bool isDropTargeted: drop.containsDrag

    signal openStream(string mode)
    signal openFiles()
    signal dropFiles(var urls)
    signal connectVNC()
    signal connectHighPerf()
    signal openSSH()
    signal editCreds()
    signal restartTunnel()
    signal stopTunnel()
    signal showLogs()
    signal remove()

    objectName: "deviceCard-" + card.slug
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: isDropTargeted ? Qt.rgba(Palette.accent.r, Palette.accent.g, Palette.accent.b, 0.1)
                          : Palette.controlBackground
    border.width: isDropTargeted ? 2 : 1
    border.color: isDropTargeted
                  ? Palette.accent
                  : Qt.rgba(Palette.secondary.r, Palette.secondary.g, Palette.secondary.b, 0.16)
    Accessible.role: Accessible.Grouping
    Accessible.name: card.name

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "dot"
                Layout.preferredWidth: 9
                Layout.preferredHeight: 9
                radius: 4.5
                color: Palette.named(cardView.card.dot)
            }
            Text {
                objectName: "name"
                Layout.maximumWidth: 240
                text: cardView.card.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: Palette.text
                Accessible.name: text
            }
            BadgePill {
                objectName: "routeBadge"
                Layout.maximumWidth: 260
                text: cardView.card.badgeText
                color: Palette.named(cardView.card.badgeTint)
            }
            BadgePill {
                objectName: "autoLoginBadge"
                visible: cardView.card.autoLoginBadge
                text: L10n.isChinese ? "已免密" : "Auto-Login"
                color: Palette.named("teal")
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "address"
                text: cardView.card.address
                textFormat: Text.PlainText
                elide: Text.ElideLeft
                Layout.maximumWidth: 200
                font.pixelSize: 10
                font.family: "monospace"
                color: Palette.secondary
                Accessible.name: text
            }
        }

        Row {
            objectName: "routes"
            Layout.fillWidth: true
            clip: true
            spacing: 14
            Repeater {
                model: cardView.card.routes
                SymbolLabel {
                    required property var modelData
                    symbol: modelData.symbol
                    text: modelData.text
                    pixelSize: 11
                    maximumTextWidth: 200
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            SymbolButton {
                objectName: "streamButton"
                visible: cardView.card.streamControls
                prominent: true
                symbol: "play.display"
                label: L10n.isChinese ? "极速流 60fps" : "Stream 60fps"
                help: cardView.card.streamHelp
                onClicked: cardView.openStream("")
            }
            SymbolButton {
                id: routeButton
                objectName: "routeButton"
                visible: cardView.card.streamControls
                symbol: "point.3.connected.trianglepath.dotted"
                label: L10n.isChinese ? "通道" : "Route"
                help: L10n.isChinese ? "指定本次连接方式（EasyTier P2P / Cloudflare / 局域网）"
                                     : "Choose connection method (EasyTier P2P / Cloudflare / LAN)"
                onClicked: routeMenu.popup(routeButton, 0, routeButton.height)
                Menu {
                    id: routeMenu
                    objectName: "routeMenu"
                    margins: 8
                    Instantiator {
                        model: cardView.card.routeMenu
                        delegate: MenuItem {
                            required property var modelData
                            text: Icons.glyph(modelData.symbol) + "  " + modelData.text
                            font.pixelSize: 12
                            Accessible.name: modelData.text
                            onTriggered: cardView.openStream(modelData.mode)
                        }
                        onObjectAdded: (index, object) => routeMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => routeMenu.removeItem(object)
                    }
                }
            }
            SymbolButton {
                objectName: "filesButton"
                visible: cardView.card.streamControls
                symbol: "folder.badge.plus"
                label: L10n.isChinese ? "传文件" : "Files"
                help: cardView.card.filesHelp
                onClicked: cardView.openFiles()
            }
            SymbolButton {
                objectName: "vncButton"
                visible: cardView.card.streamControls
                symbol: "rectangle.on.rectangle"
                label: L10n.isChinese ? "系统共享" : "VNC"
                help: L10n.isChinese ? "苹果系统屏幕共享（锁屏/重启界面专用）"
                                     : "Apple native Screen Sharing (works on Lock Screen)"
                onClicked: cardView.connectVNC()
            }
            SymbolButton {
                objectName: "connectButton"
                visible: !cardView.card.streamControls
                prominent: true
                symbol: "rectangle.on.rectangle"
                label: L10n.isChinese ? "连接桌面" : "Connect"
                onClicked: cardView.connectVNC()
            }
            SymbolButton {
                objectName: "highPerfButton"
                visible: cardView.card.highPerf
                symbol: "bolt.fill"
                label: L10n.isChinese ? "高性能" : "High Perf"
                help: L10n.isChinese ? "直接唤起系统 Screen Sharing，支持局域网高性能模式"
                                     : "Open directly in Apple Screen Sharing for High Performance (60fps / 4:4:4) mode"
                onClicked: cardView.connectHighPerf()
            }
            SymbolButton {
                objectName: "sshButton"
                visible: cardView.card.ssh
                symbol: "terminal"
                label: "SSH"
                onClicked: cardView.openSSH()
            }
            SymbolButton {
                objectName: "credentialsButton"
                symbol: cardView.card.credSymbol
                label: cardView.card.credText
                onClicked: cardView.editCreds()
            }
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "disconnectButton"
                visible: cardView.card.disconnect
                label: L10n.isChinese ? "断开隧道" : "Disconnect"
                onClicked: cardView.stopTunnel()
            }
            SymbolButton {
                objectName: "restartTunnelButton"
                visible: cardView.card.restartTunnel
                symbol: "arrow.clockwise"
                help: L10n.isChinese ? "重启 Cloudflare 本地隧道" : "Restart Cloudflare tunnel"
                onClicked: cardView.restartTunnel()
            }
            SymbolButton {
                objectName: "logsButton"
                symbol: "doc.text"
                help: L10n.isChinese ? "查看隧道日志" : "View logs"
                onClicked: cardView.showLogs()
            }
            SymbolButton {
                objectName: "removeButton"
                symbol: "trash"
                destructive: true
                help: L10n.isChinese ? "从列表移除" : "Remove from list"
                onClicked: cardView.remove()
            }
        }
    }

    Rectangle {
        objectName: "dropHint"
        visible: cardView.isDropTargeted
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        width: hint.implicitWidth + 18
        height: hint.implicitHeight + 8
        radius: height / 2
        color: Palette.accent
        SymbolLabel {
            id: hint
            anchors.centerIn: parent
            symbol: "arrow.up.doc.fill"
            text: cardView.card.dropHint
            color: "white"
            pixelSize: 11
        }
    }

    DropArea {
        id: drop
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: drag => {
            if (drag.hasUrls)
                drag.accept(Qt.CopyAction)
            else
                drag.accepted = false
        }
        onDropped: dropped => {
            if (!cardView.card.acceptsDrop) {
                dropped.accepted = false
                return
            }
            dropped.accept(Qt.CopyAction)
            cardView.dropFiles(dropped.urls)
        }
    }
}
