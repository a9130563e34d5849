// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// One transfer of the queue: direction, name, status, then its bar, saved path or failure, and
// the one button its state offers. Every text and rule comes from the item's roles.
Item {
    id: row

    // The session whose texts the row shows.
    property var session: null
    property string itemId
    property string fileName
    property bool isDirectory: false
    property string directionSymbol
    property string directionColor
    property var rowStatus: ({})
    property bool showsProgress: false
    property real progress: 0
    property string secondLine
    property string secondLineColor: "secondary"
    property string actionButton

    signal cancelRequested
    signal retryRequested
    signal revealRequested

    implicitHeight: content.implicitHeight + 14
    Accessible.role: Accessible.ListItem
    Accessible.name: fileName

    Row {
        id: content
        x: 14
        y: 7
        width: row.width - 28
        spacing: 10

        Text {
            id: direction
            objectName: "directionSymbol"
            anchors.verticalCenter: parent.verticalCenter
            text: Icons.glyph(row.directionSymbol)
            font.family: Icons.fontFamily
            font.pixelSize: 16
            color: Palette.named(row.directionColor)
        }
        Column {
            id: lines
            anchors.verticalCenter: parent.verticalCenter
            width: content.width - direction.width - actions.width - 2 * content.spacing
            spacing: 3

            Item {
                width: parent.width
                height: Math.max(name.implicitHeight, status.implicitHeight)

                Row {
                    spacing: 6
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        id: name
                        objectName: "fileName"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth,
                                        lines.width - status.width - 12
                                        - (badge.visible ? badge.width + 6 : 0))
                        text: row.fileName
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: Palette.text
                    }
                    Rectangle {
                        id: badge
                        objectName: "folderBadge"
                        visible: row.isDirectory
                        anchors.verticalCenter: parent.verticalCenter
                        width: badgeText.implicitWidth + 10
                        height: badgeText.implicitHeight + 2
                        radius: 4
                        color: Qt.rgba(Palette.secondary.r, Palette.secondary.g,
                                       Palette.secondary.b, 0.15)
                        Text {
                            id: badgeText
                            anchors.centerIn: parent
                            text: row.session ? row.session.folderBadgeText : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: Palette.text
                        }
                    }
                }
                // The status at the right end of the first line.
                Row {
                    id: status
                    objectName: "rowStatus"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: row.rowStatus.symbol ? 4 : 6
                    readonly property string family: row.rowStatus.monospaced
                                                     ? "monospace" : Qt.application.font.family
                    readonly property color tint: Palette.named(row.rowStatus.color || "secondary")

                    Text {
                        visible: (row.rowStatus.symbol || "").length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        text: Icons.glyph(row.rowStatus.symbol || "")
                        font.family: Icons.fontFamily
                        font.pixelSize: 12
                        color: Palette.named("green")
                    }
                    Repeater {
                        // The parts in the order they show; empty ones take no room.
                        model: [
                            { part: "text", text: row.rowStatus.text || "" },
                            { part: "bytes", text: row.rowStatus.bytesText || "" },
                            { part: "size", text: row.rowStatus.sizeText || "" },
                            { part: "speed", text: row.rowStatus.speedText || "" },
                            { part: "percent", text: row.rowStatus.percentText || "" }
                        ]
                        delegate: Text {
                            required property var modelData
                            objectName: "status_" + modelData.part
                            visible: modelData.text.length > 0
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.text
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.family: status.family
                            font.weight: modelData.part === "percent" ? Font.DemiBold
                                         : (row.rowStatus.medium ? Font.Medium : Font.Normal)
                            color: modelData.part === "speed" && row.rowStatus.bytesText
                                   ? Palette.named("cyan") : status.tint
                        }
                    }
                }
            }
            // The second line: the bar while active, else the saved path or the failure.
            ProgressBar {
                id: bar
                objectName: "progressBar"
                visible: row.showsProgress
                width: parent.width
                height: 4
                from: 0
                to: 1
                value: row.progress
                background: Rectangle {
                    implicitHeight: 4
                    radius: 2
                    color: Qt.rgba(Palette.secondary.r, Palette.secondary.g, Palette.secondary.b,
                                   0.2)
                }
                contentItem: Item {
                    implicitHeight: 4
                    Rectangle {
                        width: bar.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: Palette.named(row.directionColor)
                    }
                }
            }
            Text {
                objectName: "secondLine"
                visible: !row.showsProgress && text.length > 0
                width: parent.width
                text: row.secondLine
                textFormat: Text.PlainText
                elide: row.secondLineColor === "orange" ? Text.ElideRight : Text.ElideMiddle
                maximumLineCount: 1
                font.pixelSize: 10
                color: Palette.named(row.secondLineColor)
            }
        }
        Item {
            id: actions
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(cancelButton.visible ? cancelButton.width : 0,
                            revealButton.visible ? revealButton.width : 0,
                            retryButton.visible ? retryButton.width : 0)
            height: 22

            ToolButton {
                id: cancelButton
                objectName: "cancelButton"
                visible: row.actionButton === "cancel"
                anchors.centerIn: parent
                width: 22
                height: 22
                padding: 0
                flat: true
                hoverEnabled: true
                Accessible.name: row.session ? row.session.cancelTip : ""
                Accessible.description: Accessible.name
                ToolTip.visible: hovered
                ToolTip.text: row.session ? row.session.cancelTip : ""
                ToolTip.delay: 600
                contentItem: Text {
                    text: Icons.glyph("xmark.circle.fill")
                    font.family: Icons.fontFamily
                    font.pixelSize: 16
                    color: Palette.secondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Item {}
                onClicked: row.cancelRequested()
            }
            SymbolButton {
                id: revealButton
                objectName: "revealButton"
                visible: row.actionButton === "reveal"
                anchors.centerIn: parent
                implicitHeight: 20
                symbol: "folder"
                help: row.session ? row.session.revealTip : ""
                onClicked: row.revealRequested()
            }
            SymbolButton {
                id: retryButton
                objectName: "retryButton"
                visible: row.actionButton === "retry"
                anchors.centerIn: parent
                implicitHeight: 20
                font.pixelSize: 10
                label: row.session ? row.session.retryText : ""
                onClicked: row.retryRequested()
            }
        }
    }
}
