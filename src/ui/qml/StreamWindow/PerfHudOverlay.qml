import Quorix
import QtQuick

// The live counters over the top-left of the picture, while the overlay is switched on.
// Clicks pass through to the picture.
Item {
    id: hud

    required property var stream
    readonly property var c: stream.controller

    visible: c.perfStats.showPerfHud
    enabled: false
    width: visible ? panel.width + 24 : 0
    height: visible ? panel.height + 24 : 0

    Rectangle {
        id: panel
        objectName: "perfHudPanel"
        x: 12
        y: 12
        width: lines.implicitWidth + 20
        height: lines.implicitHeight + 14
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.72)
        border.width: 0.75
        border.color: Qt.rgba(1, 1, 1, 0.16)

        Column {
            id: lines
            x: 10
            y: 7
            spacing: 4
            Row {
                spacing: 6
                Text {
                    objectName: "hudRouteLine"
                    anchors.verticalCenter: parent.verticalCenter
                    text: hud.stream.hudRouteLine
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.bold: true
                    font.family: "monospace"
                    color: hud.stream.colors.systemMint
                }
                Text {
                    objectName: "hudResolution"
                    visible: text.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: hud.c.streamResolutionLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Qt.rgba(1, 1, 1, 0.8)
                }
            }
            Text {
                objectName: "hudTimingLine"
                text: hud.stream.hudTimingLine
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: "monospace"
                color: "white"
            }
            Text {
                objectName: "hudEncoderLine"
                visible: text.length > 0
                text: hud.stream.hudEncoderLine
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: "monospace"
                color: hud.stream.colors.systemCyan
                opacity: 0.92
            }
            Text {
                objectName: "hudDatagramLine"
                visible: text.length > 0
                text: hud.stream.hudDatagramLine
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: "monospace"
                color: Qt.rgba(1, 1, 1, 0.88)
            }
        }
    }
}
