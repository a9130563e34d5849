// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A segmented picker: one button per title, the current one checked.
RowLayout {
    id: picker

    property var titles: []
    property int current: 0
    signal chosen(int index)

    spacing: 0
    Repeater {
        model: picker.titles
        Button {
            required property string modelData
            required property int index
            objectName: "segment" + index
            Layout.fillWidth: true
            implicitHeight: 22
            font.pixelSize: 11
            text: modelData
            checkable: true
            checked: picker.current === index
            Accessible.name: modelData
            onClicked: {
                // The stored value decides what shows, not the click.
                checked = Qt.binding(() => picker.current === index)
                picker.chosen(index)
            }
        }
    }
}
