// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick

// A one-pixel horizontal line across its parent layout.
Rectangle {
    implicitHeight: 1
    color: Palette.separator
}
