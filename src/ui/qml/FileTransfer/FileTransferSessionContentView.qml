// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The whole content of the file-transfer window for the selected device: the header bar
// (device, route, send, new folder, refresh), the navigation bar (up, shortcuts, path,
// filter), the remote browser and, while the queue has items, the transfer queue.
Item {
    id: content

    required property var windowState
    readonly property var session: windowState.session
    readonly property var texts: windowState.texts

    implicitWidth: 680
    implicitHeight: 460

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header bar.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 20
            color: Palette.windowBackground

            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 10

                AbstractButton {
                    id: deviceButton
                    objectName: "deviceMenuButton"
                    hoverEnabled: true
                    Accessible.name: content.windowState.deviceName
                    Accessible.description: content.texts.switchDeviceTip
                    ToolTip.visible: hovered && !deviceMenu.visible
                    ToolTip.text: content.texts.switchDeviceTip
                    ToolTip.delay: 600
                    leftPadding: 9
                    rightPadding: 9
                    topPadding: 5
                    bottomPadding: 5
                    contentItem: Row {
                        spacing: 6
                        Rectangle {
                            objectName: "deviceDot"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: 8
                            radius: 4
                            color: Palette.named(content.windowState.deviceDotTint)
                        }
                        Text {
                            objectName: "deviceName"
                            anchors.verticalCenter: parent.verticalCenter
                            text: content.windowState.deviceName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth, 220)
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: Palette.text
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: Icons.glyph("chevron.up.chevron.down")
                            font.family: Icons.fontFamily
                            font.pixelSize: 11
                            color: Palette.secondary
                        }
                    }
                    background: Rectangle {
                        radius: 7
                        color: Palette.controlBackground
                        border.width: 1
                        border.color: Qt.rgba(Palette.secondary.r, Palette.secondary.g,
                                              Palette.secondary.b, 0.22)
                    }
                    onClicked: deviceMenu.popup(deviceButton, 0, deviceButton.height + 2)

                    Menu {
                        id: deviceMenu
                        objectName: "deviceMenu"
                        margins: 8
                        Instantiator {
                            model: content.windowState.devices
                            delegate: MenuItem {
                                required property var modelData
                                objectName: "device_" + modelData.slug
                                text: modelData.name
                                checkable: false
                                Accessible.name: modelData.name
                                contentItem: Row {
                                    spacing: 6
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.name
                                        textFormat: Text.PlainText
                                        font.pixelSize: 13
                                        color: Palette.text
                                    }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        visible: modelData.selected
                                        text: Icons.glyph("checkmark")
                                        font.family: Icons.fontFamily
                                        font.pixelSize: 14
                                        color: Palette.text
                                    }
                                }
                                onTriggered: content.windowState.selectDeviceBySlug(modelData.slug)
                            }
                            onObjectAdded: (index, object) => deviceMenu.insertItem(index, object)
                            onObjectRemoved: (index, object) => deviceMenu.removeItem(object)
                        }
                    }
                }

                AbstractButton {
                    id: routeButton
                    objectName: "routeMenuButton"
                    readonly property color tint: Palette.named(content.windowState.routeTint)
                    Accessible.name: content.windowState.routeLabel
                    leftPadding: 7
                    rightPadding: 7
                    topPadding: 3.5
                    bottomPadding: 3.5
                    contentItem: Row {
                        spacing: 4
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 5
                            height: 5
                            radius: 2.5
                            color: routeButton.tint
                        }
                        Text {
                            objectName: "routeLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: content.windowState.routeLabel
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: routeButton.tint
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: Icons.glyph("chevron.down")
                            font.family: Icons.fontFamily
                            font.pixelSize: 10
                            color: routeButton.tint
                            opacity: 0.75
                        }
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: Qt.rgba(routeButton.tint.r, routeButton.tint.g, routeButton.tint.b,
                                       0.13)
                        border.width: 0.75
                        border.color: Qt.rgba(routeButton.tint.r, routeButton.tint.g,
                                              routeButton.tint.b, 0.28)
                    }
                    onClicked: routeMenu.popup(routeButton, 0, routeButton.height + 2)

                    Menu {
                        id: routeMenu
                        objectName: "routeMenu"
                        margins: 8
                        Instantiator {
                            model: content.windowState.transports
                            delegate: MenuItem {
                                required property var modelData
                                required property int index
                                objectName: "route_" + index
                                text: modelData.title
                                Accessible.name: modelData.title
                                contentItem: Row {
                                    spacing: 6
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.title
                                        font.pixelSize: 13
                                        color: Palette.text
                                    }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        visible: modelData.selected
                                        text: Icons.glyph("checkmark")
                                        font.family: Icons.fontFamily
                                        font.pixelSize: 14
                                        color: Palette.text
                                    }
                                }
                                onTriggered: content.windowState.chooseTransport(index)
                            }
                            onObjectAdded: (index, object) => routeMenu.insertItem(index, object)
                            onObjectRemoved: (index, object) => routeMenu.removeItem(object)
                        }
                    }
                }

                Item { Layout.fillWidth: true }

                SymbolButton {
                    objectName: "sendButton"
                    symbol: "arrow.up.doc.fill"
                    label: content.texts.send
                    prominent: true
                    onClicked: chooser.openAt(content.windowState.localHome)
                }
                SymbolButton {
                    objectName: "newFolderButton"
                    symbol: "folder.badge.plus"
                    help: content.texts.newFolderTip
                    enabled: content.windowState.isConnected
                    onClicked: content.windowState.openNewFolderSheet()
                }
                SymbolButton {
                    objectName: "refreshButton"
                    symbol: "arrow.clockwise"
                    help: content.texts.refreshTip
                    onClicked: content.windowState.refresh()
                }
            }
        }

        Divider { Layout.fillWidth: true }

        // Navigation bar.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: navigation.implicitHeight + 14
            color: Qt.rgba(Palette.controlBackground.r, Palette.controlBackground.g,
                           Palette.controlBackground.b, 0.5)

            RowLayout {
                id: navigation
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 7
                anchors.bottomMargin: 7
                spacing: 8

                SymbolButton {
                    objectName: "upButton"
                    symbol: "chevron.left"
                    help: content.texts.upTip
                    enabled: content.windowState.canGoUp
                    onClicked: content.windowState.goUp()
                }
                Repeater {
                    model: content.windowState.shortcuts
                    delegate: SymbolButton {
                        required property var modelData
                        objectName: "shortcut_" + modelData.key
                        symbol: modelData.icon
                        label: modelData.name
                        implicitHeight: 20
                        font.pixelSize: 11
                        font.weight: modelData.current ? Font.DemiBold : Font.Normal
                        tint: modelData.current ? Palette.accent : Palette.text
                        property bool current: modelData.current
                        background: Rectangle {
                            radius: 4
                            color: parent.current ? Qt.rgba(Palette.accent.r, Palette.accent.g,
                                                            Palette.accent.b, 0.15)
                                                  : Palette.controlBackground
                            border.color: parent.current ? Palette.accent : Palette.separator
                        }
                        onClicked: content.windowState.openShortcut(modelData.path)
                    }
                }
                Rectangle {
                    implicitWidth: 1
                    implicitHeight: 16
                    color: Palette.separator
                }
                // Selectable; a long path keeps its end in sight.
                TextInput {
                    objectName: "currentPathText"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 40
                    text: content.windowState.currentPathText
                    readOnly: true
                    selectByMouse: true
                    clip: true
                    font.pixelSize: 11
                    font.family: "monospace"
                    color: Palette.secondary
                    selectionColor: Palette.accent
                    Accessible.name: text
                    onTextChanged: cursorPosition = length
                    onActiveFocusChanged: if (!activeFocus) cursorPosition = length
                }
                Item { implicitWidth: 8 }
                Rectangle {
                    implicitWidth: filterRow.implicitWidth + 14
                    implicitHeight: filterRow.implicitHeight + 6
                    radius: 6
                    color: Palette.controlBackground
                    border.width: 0.75
                    border.color: Qt.rgba(Palette.secondary.r, Palette.secondary.g,
                                          Palette.secondary.b, 0.2)
                    Row {
                        id: filterRow
                        anchors.centerIn: parent
                        spacing: 4
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: Icons.glyph("magnifyingglass")
                            font.family: Icons.fontFamily
                            font.pixelSize: 12
                            color: Palette.secondary
                        }
                        TextField {
                            id: filterField
                            objectName: "filterField"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 110
                            padding: 0
                            font.pixelSize: 11
                            placeholderText: content.texts.filter
                            Accessible.name: content.texts.filter
                            background: null
                            text: content.windowState.searchText
                            onTextEdited: content.windowState.searchText = text
                        }
                        AbstractButton {
                            objectName: "clearFilterButton"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: content.windowState.searchText.length > 0
                            Accessible.name: "Clear"
                            contentItem: Text {
                                text: Icons.glyph("xmark.circle.fill")
                                font.family: Icons.fontFamily
                                font.pixelSize: 12
                                color: Palette.secondary
                            }
                            onClicked: content.windowState.searchText = ""
                        }
                    }
                }
            }
        }

        Divider { Layout.fillWidth: true }

        RemoteBrowserView {
            objectName: "browserArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            windowState: content.windowState
        }

        Divider {
            Layout.fillWidth: true
            visible: content.windowState.hasItems
        }
        TransferQueueView {
            objectName: "transferQueueArea"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: content.windowState.hasItems
            session: content.session
        }
    }

    NewFolderSheet {
        windowState: content.windowState
    }

    SendFilesChooser {
        id: chooser
        windowState: content.windowState
    }
}
