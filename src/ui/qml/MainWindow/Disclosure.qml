// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Layouts

// The title of a disclosure group, collapsed at first; the group's content follows `expanded`.
RowLayout {
    id: group

    property string title
    property bool expanded: false

    spacing: 4
    Accessible.role: Accessible.Button
    Accessible.name: title

    Text {
        text: Icons.glyph("chevron.down")
        font.family: Icons.fontFamily
        font.pixelSize: 12
        color: Palette.secondary
        rotation: group.expanded ? 0 : -90
    }
    Text {
        Layout.fillWidth: true
        text: group.title
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: Palette.secondary
    }
    TapHandler {
        onTapped: group.expanded = !group.expanded
    }
}
