// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick

// A small coloured capsule label.
Item {
    id: pill

    property string text
    property color color: Palette.secondary

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    Accessible.role: Accessible.StaticText
    Accessible.name: pill.text

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(pill.color.r, pill.color.g, pill.color.b, 0.13)
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        width: Math.min(implicitWidth, pill.width - 14)
        font.pixelSize: 10
        font.weight: Font.Medium
        color: pill.color
    }
}
