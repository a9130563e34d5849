import Quorix
import QtQuick

// An icon control of the band's trailing group: one symbol, at least 24 wide.
ToolbarControl {
    id: icon

    property string symbol
    property color tint
    property int pixelSize: 15

    minWidth: 24

    Text {
        objectName: "symbol"
        property string symbolName: icon.symbol
        anchors.verticalCenter: parent.verticalCenter
        text: Icons.glyph(icon.symbol)
        font.family: Icons.fontFamily
        font.pixelSize: icon.pixelSize
        color: icon.tint
    }
}
