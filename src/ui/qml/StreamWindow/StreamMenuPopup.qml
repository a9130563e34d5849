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
    // The rows as the state lists them; `rows` takes them only when one differs, so that the
    // open menu is not rebuilt on every change of the live counters.
    property var entries: []
    property var rows: []
    // Rows put before the state's, which the state's indexes do not count.
    property int leadingRows: 0
    property real widest: 0

    function sameRows(a, b) {
        if (a.length !== b.length)
            return false;
        for (let i = 0; i < a.length; ++i) {
            const x = a[i], y = b[i];
            if (x.kind !== y.kind || x.text !== y.text || x.symbol !== y.symbol
                    || x.enabled !== y.enabled || x.checked !== y.checked)
                return false;
        }
        return true;
    }
    function chooseRow(index) {
        stream.choose(menuName, index);
    }
    onEntriesChanged: takeRows()
    Component.onCompleted: takeRows()

    function takeRows() {
        const next = [];
        for (let i = 0; i < entries.length; ++i) {
            const e = entries[i];
            next.push({ "kind": e.kind, "text": e.text, "symbol": e.symbol,
                        "enabled": e.enabled, "checked": e.checked });
        }
        if (!sameRows(rows, next)) {
            widest = 0;
            rows = next;
        }
    }

    margins: 8
    // As wide as the widest row.
    width: Math.max(200, widest)
    // The bubble of the control that opened the menu would sit under it.
    onAboutToShow: stream.controller.tipState.hide()

    Instantiator {
        model: menu.rows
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
            // The choice changes the rows, and with them this item: it runs once the menu has
            // closed.
            onTriggered: Qt.callLater(menu.chooseRow, index - menu.leadingRows)
            onImplicitWidthChanged: if (menu) menu.widest = Math.max(menu.widest, implicitWidth)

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
        onObjectAdded: (index, object) => {
            menu.insertItem(index, object);
            menu.widest = Math.max(menu.widest, object.implicitWidth);
        }
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
