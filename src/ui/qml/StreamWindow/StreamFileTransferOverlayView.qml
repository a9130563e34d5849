// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// Over the picture: the drop hint while files hover over it, and in the bottom-right corner the
// toast with the newest transfers. The hint takes no input, so the drag keeps reaching the
// picture below; only the toast's card takes clicks.
Item {
    id: overlay

    // The stream window's state, for its texts.
    required property var stream
    required property string deviceName
    required property var dropState
    // The device's FileTransferClientSession.
    required property var session
    signal openPanel

    readonly property int itemCount: session && session.items ? toastRows.count : 0

    // The drop hint.
    Item {
        id: hint
        objectName: "dropHint"
        anchors.fill: parent
        visible: overlay.dropState.isHoveringFiles
        enabled: false

        Rectangle {
            anchors.fill: parent
            anchors.margins: 14
            radius: 14
            color: Qt.rgba(Palette.accent.r, Palette.accent.g, Palette.accent.b, 0.16)
        }
        Canvas {
            id: dashes
            anchors.fill: parent
            anchors.margins: 14
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const line = 2.5
                const inset = line / 2
                const w = width - line
                const h = height - line
                const r = 14 - inset
                ctx.strokeStyle = Palette.accent
                ctx.lineWidth = line
                // The pattern is in units of the line's width.
                ctx.setLineDash([8 / line, 6 / line])
                ctx.beginPath()
                ctx.moveTo(inset + r, inset)
                ctx.lineTo(inset + w - r, inset)
                ctx.arcTo(inset + w, inset, inset + w, inset + r, r)
                ctx.lineTo(inset + w, inset + h - r)
                ctx.arcTo(inset + w, inset + h, inset + w - r, inset + h, r)
                ctx.lineTo(inset + r, inset + h)
                ctx.arcTo(inset, inset + h, inset, inset + h - r, r)
                ctx.lineTo(inset, inset + r)
                ctx.arcTo(inset, inset, inset + r, inset, r)
                ctx.closePath()
                ctx.stroke()
            }
        }
        Rectangle {
            anchors.centerIn: parent
            width: hintColumn.implicitWidth + 44
            height: hintColumn.implicitHeight + 32
            radius: 12
            color: Qt.rgba(0, 0, 0, 0.78)

            Column {
                id: hintColumn
                anchors.centerIn: parent
                spacing: 8
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Icons.glyph("arrow.up.doc.fill")
                    font.family: Icons.fontFamily
                    font.pixelSize: 32
                    color: "white"
                }
                Text {
                    objectName: "dropHintTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, overlay.width - 100)
                    horizontalAlignment: Text.AlignHCenter
                    text: overlay.stream.dropHintTitle(overlay.deviceName)
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Text {
                    objectName: "dropHintCount"
                    visible: text.length > 0
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: overlay.stream.dropHintCountLine(overlay.dropState.hoveredFileCount)
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.82)
                }
            }
        }
    }

    // The toast.
    Rectangle {
        id: toast
        objectName: "transferToast"
        visible: overlay.stream.toastShown(overlay.dropState.toastVisible,
                                           overlay.session.activeTransferCount,
                                           overlay.itemCount)
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 14
        width: 310
        height: card.implicitHeight + 24
        radius: 12
        color: Qt.rgba(0.08, 0.08, 0.08, 0.9)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.16)

        // The shadow: black at 45 %, 4 below the card.
        Rectangle {
            z: -1
            y: 4
            width: parent.width
            height: parent.height
            radius: 12
            color: Qt.rgba(0, 0, 0, 0.45)
        }
        MouseArea {
            // The card keeps its clicks from the picture.
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Column {
            id: card
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8

            Item {
                width: parent.width
                height: Math.max(toastTitle.implicitHeight, panelButton.height)

                Text {
                    id: toastSymbol
                    anchors.verticalCenter: parent.verticalCenter
                    text: Icons.glyph("arrow.up.arrow.down.circle.fill")
                    font.family: Icons.fontFamily
                    font.pixelSize: 15
                    color: Palette.named("cyan")
                }
                Text {
                    id: toastTitle
                    objectName: "toastTitle"
                    anchors.left: toastSymbol.right
                    anchors.leftMargin: 8
                    anchors.right: panelButton.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: overlay.stream.toastTitle(overlay.deviceName,
                                                    overlay.session.activeTransferCount)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Button {
                    id: panelButton
                    objectName: "toastPanelButton"
                    anchors.right: closeButton.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    implicitHeight: 18
                    leftPadding: 7
                    rightPadding: 7
                    topPadding: 1
                    bottomPadding: 1
                    text: overlay.stream.toastPanelText()
                    Accessible.name: text
                    contentItem: Text {
                        text: panelButton.text
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        color: "white"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 4
                        color: panelButton.down ? Qt.rgba(1, 1, 1, 0.3) : Qt.rgba(1, 1, 1, 0.16)
                        border.width: 0.5
                        border.color: Qt.rgba(1, 1, 1, 0.25)
                    }
                    onClicked: overlay.openPanel()
                }
                ToolButton {
                    id: closeButton
                    objectName: "toastCloseButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    padding: 0
                    Accessible.name: L10n.isChinese ? "关闭" : "Close"
                    contentItem: Text {
                        text: Icons.glyph("xmark")
                        font.family: Icons.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                        color: Qt.rgba(1, 1, 1, 0.7)
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Item {}
                    onClicked: overlay.dropState.dismissToast()
                }
            }
            Repeater {
                id: toastRows
                model: overlay.session ? overlay.session.items : null
                delegate: Column {
                    id: toastRow
                    required property int index
                    required property string fileName
                    required property string directionSymbol
                    required property string directionColor
                    required property var toastStatus
                    required property bool showsProgress
                    required property real progress

                    objectName: "toastRow_" + fileName
                    visible: overlay.stream.toastShowsRow(index)
                    width: card.width
                    spacing: 3

                    Item {
                        width: parent.width
                        height: Math.max(rowName.implicitHeight, rowStatus.implicitHeight)
                        Text {
                            id: rowSymbol
                            anchors.verticalCenter: parent.verticalCenter
                            text: Icons.glyph(toastRow.directionSymbol)
                            font.family: Icons.fontFamily
                            font.pixelSize: 12
                            color: Palette.named(toastRow.directionColor)
                        }
                        Text {
                            id: rowName
                            anchors.left: rowSymbol.right
                            anchors.leftMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, parent.width - rowSymbol.width - 12
                                            - rowStatus.width)
                            text: toastRow.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: "white"
                        }
                        Row {
                            id: rowStatus
                            objectName: "toastStatus"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            readonly property color tint:
                                Palette.named(toastRow.toastStatus.color || "secondary")
                            Text {
                                visible: (toastRow.toastStatus.symbol || "").length > 0
                                anchors.verticalCenter: parent.verticalCenter
                                text: Icons.glyph(toastRow.toastStatus.symbol || "")
                                font.family: Icons.fontFamily
                                font.pixelSize: 11
                                color: rowStatus.tint
                            }
                            Repeater {
                                model: [toastRow.toastStatus.text || "",
                                        toastRow.toastStatus.percentText || "",
                                        toastRow.toastStatus.speedText || ""]
                                delegate: Text {
                                    required property string modelData
                                    visible: modelData.length > 0
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, 150)
                                    text: modelData
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font.pixelSize: 10
                                    font.family: toastRow.toastStatus.monospaced
                                                 ? "monospace" : Qt.application.font.family
                                    font.weight: toastRow.toastStatus.medium ? Font.Medium
                                                                             : Font.Normal
                                    color: rowStatus.tint
                                }
                            }
                        }
                    }
                    ProgressBar {
                        id: toastBar
                        visible: toastRow.showsProgress
                        width: parent.width
                        height: 4
                        from: 0
                        to: 1
                        value: toastRow.progress
                        background: Rectangle {
                            implicitHeight: 4
                            radius: 2
                            color: Qt.rgba(1, 1, 1, 0.15)
                        }
                        contentItem: Item {
                            implicitHeight: 4
                            Rectangle {
                                width: toastBar.visualPosition * parent.width
                                height: parent.height
                                radius: 2
                                color: Palette.named(toastRow.directionColor)
                            }
                        }
                    }
                }
            }
        }
    }
}
