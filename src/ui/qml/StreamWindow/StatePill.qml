import Quorix
import QtQuick

// A capsule that shows a state which is on (the live microphone, the mouse lock); a click
// turns it off.
ToolbarControl {
    id: pill

    property string symbol
    property string text
    property color tint
    property real fillOpacity: 0.18
    property real borderOpacity: 0.42

    chrome: false
    implicitHeight: 20
    implicitWidth: pillRow.implicitWidth + 14

    Rectangle {
        width: pill.width
        height: 20
        radius: 10
        color: Qt.rgba(pill.tint.r, pill.tint.g, pill.tint.b, pill.fillOpacity)
        border.width: 0.75
        border.color: Qt.rgba(pill.tint.r, pill.tint.g, pill.tint.b, pill.borderOpacity)
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 4
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Icons.glyph(pill.symbol)
                font.family: Icons.fontFamily
                font.pixelSize: 11
                color: pill.tint
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.text
                font.pixelSize: 10
                font.weight: Font.DemiBold
                color: pill.tint
            }
        }
    }
}
