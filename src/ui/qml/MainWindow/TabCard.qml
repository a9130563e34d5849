// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Layouts

// One card of a tab: a column padded by 14 on the control background, corner radius 12.
Rectangle {
    id: card

    default property alias content: column.data
    property alias spacing: column.spacing

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: Palette.controlBackground
    antialiasing: true

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: card.width - 28
        spacing: 10
    }
}
