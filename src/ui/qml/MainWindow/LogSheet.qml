// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A device's tunnel log, or this host's, to read and copy; lines show as written, plain.
Dialog {
    id: sheet

    required property var main
    required property string heading
    required property var lines
    property bool hostLog: false
    property bool copied: false

    objectName: "logSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: hostLog ? 580 : 560
    height: hostLog ? 360 : 340
    padding: 16
    closePolicy: Popup.CloseOnEscape

    // Each press sets its own reset; none is cancelled.
    Component {
        id: reset
        Timer {
            interval: 1500
            running: true
            onTriggered: {
                sheet.copied = false
                destroy()
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 10
        RowLayout {
            Text {
                objectName: "logTitle"
                Layout.fillWidth: true
                text: sheet.heading
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Palette.text
                Accessible.name: text
            }
            SymbolButton {
                objectName: "copyButton"
                label: sheet.main.copyButtonTitle(sheet.copied)
                onClicked: {
                    sheet.main.copyLines(sheet.lines)
                    sheet.copied = true
                    reset.createObject(sheet)
                }
            }
            SymbolButton {
                objectName: "closeButton"
                label: L10n.isChinese ? "关闭" : "Close"
                onClicked: sheet.close()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: Qt.rgba(0, 0, 0, 0.06)
            clip: true
            ScrollView {
                id: scroll
                anchors.fill: parent
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                TextEdit {
                    objectName: "logText"
                    padding: 10
                    width: Math.max(implicitWidth, scroll.availableWidth)
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    text: sheet.main.logAreaText(sheet.lines, sheet.hostLog)
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Palette.text
                    Accessible.name: sheet.heading
                }
            }
        }
    }
}
