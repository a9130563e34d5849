// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The team's other machines, one card each; the last sync failure above them, the way to add a
// machine by hand below.
Item {
    id: tab

    required property var main
    signal addManual()
    signal showLogs(string slug)
    signal editCreds(string slug)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "syncErrorBanner"
            visible: tab.main.hasSyncError
            Layout.fillWidth: true
            implicitHeight: bannerRow.implicitHeight + 14
            color: Qt.rgba(1, 0.58, 0, 0.1)
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 8
                Text {
                    text: Icons.glyph("exclamationmark.triangle.fill")
                    font.family: Icons.fontFamily
                    font.pixelSize: 14
                    color: Palette.named("orange")
                }
                Text {
                    Layout.fillWidth: true
                    text: tab.main.syncErrorText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 11
                    color: Palette.text
                    Accessible.name: text
                }
                SymbolButton {
                    implicitHeight: 20
                    font.pixelSize: 11
                    label: L10n.isChinese ? "配置" : "Configure"
                    onClicked: tab.main.openSetup()
                }
            }
        }
        Divider {
            visible: tab.main.hasSyncError
            Layout.fillWidth: true
        }

        ScrollView {
            id: scroll
            objectName: "devicesScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 12

                Item { Layout.preferredHeight: 4 }

                ColumnLayout {
                    objectName: "emptyState"
                    visible: tab.main.cards.length === 0
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 52
                    spacing: 10
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: Icons.glyph("desktopcomputer")
                        font.family: Icons.fontFamily
                        font.pixelSize: 32
                        color: Palette.secondary
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: L10n.isChinese ? "暂无其他远程设备" : "No other remote Macs yet"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                        Accessible.name: text
                    }
                    Text {
                        objectName: "emptyHint"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 420
                        Layout.preferredWidth: 420
                        text: tab.main.emptyHint
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 11
                        color: Palette.secondary
                        Accessible.name: text
                    }
                }

                Repeater {
                    model: tab.main.cards
                    DeviceCardView {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        card: modelData
                        onOpenStream: mode => tab.main.openStream(card.slug, mode)
                        onOpenFiles: tab.main.openFiles(card.slug)
                        onDropFiles: urls => tab.main.dropFiles(card.slug, urls)
                        onConnectVNC: tab.main.connectVNC(card.slug)
                        onConnectHighPerf: tab.main.connectHighPerf(card.slug)
                        onOpenSSH: tab.main.openSSH(card.slug)
                        onEditCreds: tab.editCreds(card.slug)
                        onRestartTunnel: tab.main.restartTunnel(card.slug)
                        onStopTunnel: tab.main.stopTunnel(card.slug)
                        onShowLogs: tab.showLogs(card.slug)
                        onRemove: tab.main.deleteDevice(card.slug)
                    }
                }

                RowLayout {
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 4
                    Layout.bottomMargin: 16
                    Button {
                        id: addButton
                        objectName: "addMachineButton"
                        flat: true
                        font.pixelSize: 12
                        text: L10n.isChinese ? "手动添加机器（局域网 / Mesh / P2P / 域名）"
                                             : "Add machine manually (LAN / Mesh / P2P / CF)"
                        Accessible.name: text
                        contentItem: SymbolLabel {
                            symbol: "plus"
                            text: addButton.text
                            pixelSize: 12
                        }
                        onClicked: tab.addManual()
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }
}
