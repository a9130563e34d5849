// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The header: identity with the connection status, the tab switch, the update and refresh
// buttons.
Rectangle {
    id: header

    required property var main

    implicitHeight: row.implicitHeight + 20
    color: Palette.windowBackground

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12

        RowLayout {
            spacing: 10
            Rectangle {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                radius: 7
                color: Palette.accent
                Text {
                    anchors.centerIn: parent
                    text: Icons.glyph("rectangle.connected.to.line.below")
                    font.family: Icons.fontFamily
                    font.pixelSize: 20
                    color: "white"
                }
            }
            ColumnLayout {
                spacing: 1
                Text {
                    text: "Quorix"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Palette.text
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 5
                    Rectangle {
                        objectName: "statusDot"
                        Layout.preferredWidth: 6
                        Layout.preferredHeight: 6
                        radius: 3
                        color: Palette.named(header.main.statusDot)
                    }
                    Text {
                        objectName: "statusText"
                        text: header.main.statusText
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        color: Palette.secondary
                        Accessible.name: text
                    }
                }
            }
        }

        Item { Layout.fillWidth: true }

        TabBar {
            id: tabs
            objectName: "tabPicker"
            // 260 wide, unless a title needs more: no segment's text touches its edges.
            Layout.preferredWidth: Math.max(260, contentWidth)
            currentIndex: header.main.selectedTab
            onCurrentIndexChanged: header.main.selectedTab = currentIndex
            Repeater {
                model: header.main.tabTitles
                TabButton {
                    required property string modelData
                    text: modelData
                    font.pixelSize: 11
                    leftPadding: 10
                    rightPadding: 10
                    width: Math.max(implicitWidth, 260 / tabs.count)
                    Accessible.name: modelData
                }
            }
        }

        Item { Layout.fillWidth: true }

        SymbolButton {
            objectName: "updateButton"
            visible: header.main.updateVisible
            enabled: header.main.updateEnabled
            prominent: true
            tint: Palette.named("green")
            symbol: "arrow.down.circle.fill"
            label: header.main.updateTitle
            onClicked: header.main.installUpdate()
        }

        SymbolButton {
            id: refresh
            objectName: "refreshButton"
            symbol: header.main.isSyncing ? "" : "arrow.clockwise"
            help: L10n.isChinese ? "刷新设备列表与状态 (⌘R)" : "Refresh devices & status (⌘R)"
            onClicked: header.main.refresh()
            BusyIndicator {
                anchors.centerIn: parent
                width: 14
                height: 14
                padding: 0
                visible: header.main.isSyncing
                running: visible
            }
        }
    }
}
