// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the host checklist: state symbol, title, then a button or a status text.
RowLayout {
    id: row

    required property var item
    signal triggered()

    spacing: 6
    Text {
        text: Icons.glyph(row.item.ok ? "checkmark.circle.fill" : "exclamationmark.circle.fill")
        font.family: Icons.fontFamily
        font.pixelSize: 14
        color: Palette.named(row.item.tint)
    }
    Text {
        Layout.fillWidth: true
        text: row.item.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 11
        color: Palette.text
    }
    SymbolButton {
        objectName: "hostRowButton"
        visible: row.item.actionTitle.length > 0
        implicitHeight: 20
        font.pixelSize: 10
        label: row.item.actionTitle
        onClicked: row.triggered()
    }
    Text {
        objectName: "hostRowStatus"
        visible: row.item.actionTitle.length === 0
        text: row.item.statusText
        textFormat: Text.PlainText
        font.pixelSize: 10
        color: row.item.ok ? Palette.named("green") : Palette.secondary
    }
}
