// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick

// A symbol of the icon font followed by a text.
Row {
    id: symbolLabel

    property string symbol
    property string text
    property color color: Palette.secondary
    property int pixelSize: 11
    property bool monospaced: false
    property int weight: Font.Normal
    property int maximumTextWidth: 100000

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: symbolLabel.text

    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: Icons.glyph(symbolLabel.symbol)
        font.family: Icons.fontFamily
        font.pixelSize: symbolLabel.pixelSize + 2
        color: symbolLabel.color
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: symbolLabel.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        width: Math.min(implicitWidth, symbolLabel.maximumTextWidth)
        font.pixelSize: symbolLabel.pixelSize
        font.family: symbolLabel.monospaced ? "monospace" : Qt.application.font.family
        font.weight: symbolLabel.weight
        color: symbolLabel.color
    }
}
