import Quorix
import QtQuick
import QtQuick.Controls

// A button of the dark cards over the picture: the prominent one filled with the accent, the
// others a light veil; a symbol, a text, or a spinner in their place while `busy`.
Button {
    id: button

    property bool prominent: false
    property string symbol
    property bool busy: false

    implicitHeight: 28
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: 12
    hoverEnabled: true
    Accessible.name: text

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Spinner {
            anchors.centerIn: parent
            visible: button.busy
            size: 16
        }
        Row {
            id: label
            anchors.centerIn: parent
            visible: !button.busy
            spacing: 6
            opacity: button.enabled ? 1 : 0.45
            Text {
                visible: button.symbol.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: Icons.glyph(button.symbol)
                font.family: Icons.fontFamily
                font.pixelSize: 14
                color: "white"
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: "white"
            }
        }
    }
    background: Rectangle {
        radius: 6
        color: button.prominent
               ? (button.down ? Qt.darker(Palette.accent, 1.2) : Palette.accent)
               : Qt.rgba(1, 1, 1, button.down ? 0.24 : (button.hovered ? 0.18 : 0.12))
        opacity: button.enabled ? 1 : 0.5
    }
}
