// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// A small button of a symbol and a text (either may be empty); prominent ones are filled with
// their tint. The help text shows as the button's tip.
Button {
    id: button

    property string symbol
    property string label
    property string help
    property bool prominent: false
    property color tint: Palette.accent
    property bool destructive: false

    implicitHeight: 24
    leftPadding: label.length > 0 ? 6 : 4
    rightPadding: label.length > 0 ? 6 : 4
    topPadding: 2
    bottomPadding: 2
    font.pixelSize: 11
    hoverEnabled: true
    Accessible.name: label.length > 0 ? label : help
    Accessible.description: help
    ToolTip.visible: help.length > 0 && hovered
    ToolTip.text: help
    ToolTip.delay: 600

    contentItem: Row {
        spacing: 4
        Text {
            visible: button.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: Icons.glyph(button.symbol)
            font.family: Icons.fontFamily
            font.pixelSize: 13
            color: button.prominent ? "white"
                                    : (button.destructive ? Palette.named("red") : Palette.text)
            opacity: button.enabled ? 1 : 0.4
        }
        Text {
            visible: button.label.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            textFormat: Text.PlainText
            font: button.font
            color: button.prominent ? "white" : Palette.text
            opacity: button.enabled ? 1 : 0.4
        }
    }
    background: Rectangle {
        radius: 5
        color: button.prominent
               ? (button.down ? Qt.darker(button.tint, 1.2) : button.tint)
               : (button.down ? Palette.separator : "white")
        border.color: button.prominent ? "transparent" : Palette.separator
        opacity: button.enabled ? 1 : 0.5
    }
}
