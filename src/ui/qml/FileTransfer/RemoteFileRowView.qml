// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One entry of the remote folder: symbol, name, size, date and the download button, with a
// divider under it. A double click opens a folder or downloads a file; a right click asks for
// the entry's menu.
Item {
    id: row

    required property string name
    required property string path
    required property bool isDir
    required property string symbol
    required property string sizeText
    required property string dateText
    required property string downloadTip
    property string downloadLabel
    property bool hovered: pointer.containsMouse

    signal openFolder()
    signal download()
    signal activated()
    signal contextMenuRequested()

    objectName: "entry_" + name
    implicitHeight: line.implicitHeight + 13 + 1

    Rectangle {
        anchors.fill: parent
        color: row.hovered ? Qt.rgba(Palette.accent.r, Palette.accent.g, Palette.accent.b, 0.08)
                           : "transparent"
    }
    // Anywhere in the row, its empty space included.
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onDoubleClicked: (event) => {
            if (event.button === Qt.LeftButton)
                row.activated();
        }
        onClicked: (event) => {
            if (event.button === Qt.RightButton)
                row.contextMenuRequested();
        }
    }

    RowLayout {
        id: line
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Text {
            Layout.preferredWidth: 20
            horizontalAlignment: Text.AlignHCenter
            text: Icons.glyph(row.symbol)
            font.family: Icons.fontFamily
            font.pixelSize: 17
            color: row.isDir ? Palette.accent : Palette.secondary
        }
        Text {
            objectName: "entryName"
            Layout.fillWidth: true
            text: row.name
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 13
            font.weight: row.isDir ? Font.Medium : Font.Normal
            color: Palette.text
        }
        Text {
            Layout.preferredWidth: 78
            horizontalAlignment: Text.AlignRight
            text: row.sizeText
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.family: "monospace"
            color: Palette.secondary
        }
        Text {
            objectName: "entryDate"
            Layout.preferredWidth: 120
            horizontalAlignment: Text.AlignRight
            text: row.dateText
            textFormat: Text.PlainText
            elide: Text.ElideLeft
            font.pixelSize: 11
            color: Palette.secondary
        }
        SymbolButton {
            objectName: "download_" + row.name
            symbol: "arrow.down.circle"
            label: row.downloadLabel
            help: row.downloadTip
            implicitHeight: 20
            font.pixelSize: 11
            onClicked: row.download()
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 38
        anchors.bottom: parent.bottom
        height: 1
        color: Palette.separator
    }
}
