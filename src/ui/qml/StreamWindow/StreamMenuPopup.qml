import Quorix
import QtQuick
import QtQuick.Controls

// One of the title band's menus, drawn from the rows the window's state lists for it: section
// headings, buttons with a symbol and a check mark, dividers and plain text rows. Choosing a
// button hands its row back to the state.
Menu {
    id: menu

    required property var stream
    // "display", "more" or "telemetry".
    required property string menuName
    property var entries: []
    // Rows of the menu's own above the listed ones.
    property int leadingRows: 0
    property real widest: 0

    margins: 8
    width: Math.max(200, widest + 24)
    onAboutToShow: {
        let w = 0;
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i);
            if (item && item.visible)
                w = Math.max(w, item.implicitWidth);
        }
        widest = w;
    }

    Instantiator {
        model: menu.entries
        delegate: MenuItem {
            id: row
            required property var modelData
            required property int index
            readonly property string kind: modelData.kind

            objectName: menu ? menu.menuName + "Entry" + index : ""
            enabled: kind === "button" && modelData.enabled
            height: kind === "divider" ? 9 : implicitHeight
            topPadding: kind === "divider" ? 0 : 5
            bottomPadding: kind === "divider" ? 0 : 5
            text: modelData.text
            Accessible.name: modelData.text
            Accessible.checked: modelData.checked
            onTriggered: menu.stream.choose(menu.menuName, index)

            contentItem: Item {
                implicitWidth: rowContent.implicitWidth
                implicitHeight: row.kind === "divider" ? 1 : rowContent.implicitHeight
                Rectangle {
                    visible: row.kind === "divider"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Palette.separator
                }
                Row {
                    id: rowContent
                    visible: row.kind !== "divider"
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    opacity: row.kind === "button" && !row.modelData.enabled ? 0.4 : 1
                    Text {
                        visible: row.modelData.symbol.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        text: Icons.glyph(row.modelData.symbol)
                        font.family: Icons.fontFamily
                        font.pixelSize: 15
                        color: Palette.text
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.text
                        textFormat: Text.PlainText
                        font.pixelSize: row.kind === "section" ? 11 : 12
                        font.weight: row.kind === "section" ? Font.DemiBold : Font.Normal
                        color: row.kind === "section" || row.kind === "text" ? Palette.secondary
                                                                             : Palette.text
                    }
                    Text {
                        objectName: "checkmark"
                        visible: row.modelData.checked
                        anchors.verticalCenter: parent.verticalCenter
                        text: Icons.glyph("checkmark")
                        font.family: Icons.fontFamily
                        font.pixelSize: 14
                        color: Palette.accent
                    }
                }
            }
        }
        onObjectAdded: (index, object) => menu.insertItem(menu.leadingRows + index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
