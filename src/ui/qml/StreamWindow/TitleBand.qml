import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The band across the top of the stream window: its gradient, the drag area behind it (a
// press that moves moves the window, a double click fills the screen) and the toolbar row.
Item {
    id: band

    required property var stream
    readonly property var c: stream.controller
    readonly property var colors: stream.colors

    implicitHeight: 34

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: band.colors.barTopColor
            }
            GradientStop {
                position: 1
                color: band.colors.barBottomColor
            }
        }
    }
    // The window follows the pointer itself: the window manager's own move, asked for with
    // startSystemMove(), does not start under openbox for a press of Qt 6.4's XInput 2 input.
    MouseArea {
        id: dragArea
        objectName: "dragArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        property point pressedAt
        property point windowAt
        property bool moving: false
        onPressed: mouse => {
            pressedAt = mapToGlobal(mouse.x, mouse.y);
            windowAt = Qt.point(band.Window.window.x, band.Window.window.y);
            moving = false;
        }
        onPositionChanged: mouse => {
            if (!pressed)
                return;
            const at = mapToGlobal(mouse.x, mouse.y);
            const dx = at.x - pressedAt.x, dy = at.y - pressedAt.y;
            if (!moving && dx * dx + dy * dy < 9)
                return;
            moving = true;
            band.Window.window.x = windowAt.x + dx;
            band.Window.window.y = windowAt.y + dy;
        }
        onDoubleClicked: band.stream.maximize()
    }

    RowLayout {
        id: row
        objectName: "toolbarRow"
        anchors.fill: parent
        anchors.leftMargin: band.c.titlebarLeadingInset
        anchors.rightMargin: 8
        anchors.bottomMargin: 2
        spacing: 4
        opacity: band.c.isWindowKey ? 1 : 0.78

        Behavior on anchors.leftMargin {
            NumberAnimation {
                duration: 160
                easing.type: Easing.OutQuad
            }
        }

        // The dot and the name take no mouse: a press there reaches the drag area.
        Row {
            spacing: 6
            Layout.maximumWidth: 220
            Rectangle {
                objectName: "statusDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: band.stream.statusDotColor
            }
            Text {
                objectName: "deviceName"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 200)
                text: band.c.deviceName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: band.colors.primaryInk
            }
        }

        ToolbarControl {
            id: telemetryFace
            objectName: "telemetryMenuButton"
            stream: band.stream
            tipId: "transportTelemetry"
            tipTitle: band.stream.telemetryTipTitle
            tipSubtitle: band.stream.telemetryTipSubtitle
            horizontalPadding: 6
            onClicked: telemetryMenu.popup(telemetryFace, 0, telemetryFace.height + 4)
            Accessible.name: band.c.routeLabel

            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    objectName: "routeText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: band.c.routeLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: band.stream.routeTint
                }
                Text {
                    visible: band.stream.faceStatusText.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: "·"
                    font.pixelSize: 11
                    color: band.colors.mutedInk
                    opacity: 0.55
                }
                Text {
                    objectName: "faceStatus"
                    visible: text.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: band.stream.faceStatusText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: band.stream.faceStatusColor
                }
                Rectangle {
                    objectName: "fecBadge"
                    visible: band.stream.fecBadgeVisible
                    anchors.verticalCenter: parent.verticalCenter
                    width: fecText.implicitWidth + 7
                    height: fecText.implicitHeight + 2
                    radius: 3
                    color: Qt.rgba(band.colors.mintAccent.r, band.colors.mintAccent.g,
                                   band.colors.mintAccent.b, 0.15)
                    Text {
                        id: fecText
                        anchors.centerIn: parent
                        text: "FEC"
                        font.pixelSize: 9
                        font.bold: true
                        font.family: "monospace"
                        color: band.colors.mintAccent
                    }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Icons.glyph("chevron.down")
                    font.family: Icons.fontFamily
                    font.pixelSize: 11
                    color: band.colors.mutedInk
                    opacity: 0.8
                }
            }
        }

        Text {
            objectName: "connectionStateText"
            visible: !band.c.isConnected
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: band.c.connectionState
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 11
            color: band.colors.mutedInk
        }
        Item {
            visible: band.c.isConnected
            Layout.fillWidth: true
            Layout.minimumWidth: 10
        }

        StatePill {
            objectName: "micPill"
            visible: band.c.micEnabled
            stream: band.stream
            tipId: "micLiveChip"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: "mic.fill"
            text: band.stream.micPillText
            tint: band.colors.liveRed
            onClicked: band.c.toggleMic()
        }
        StatePill {
            objectName: "relativeLockPill"
            visible: band.c.relativeMouseLocked
            stream: band.stream
            tipId: "relLockChip"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: "scope"
            text: band.stream.relativeLockPillText
            tint: band.colors.mintAccent
            fillOpacity: 0.15
            borderOpacity: 0.38
            onClicked: band.c.setRelativeMouseLock(!band.c.relativeMouseLocked)
        }
        ToolbarControl {
            objectName: "cycleDisplayButton"
            visible: band.stream.cycleDisplayVisible
            stream: band.stream
            tipId: "cycleDisplay"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            active: band.c.isConnected
            horizontalPadding: 5
            onClicked: band.c.cycleNextRemoteDisplay()
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Icons.glyph("rectangle.2.swap")
                    font.family: Icons.fontFamily
                    font.pixelSize: 13
                    color: band.colors.mutedInk
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: band.stream.cycleDisplayText
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    font.family: "monospace"
                    color: band.colors.mutedInk
                }
            }
        }
        ToolbarControl {
            id: displayButton
            objectName: "displayMenuButton"
            stream: band.stream
            tipId: "displayMenu"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            active: band.c.isConnected
            horizontalPadding: 6
            onClicked: displayMenu.popup(displayButton, 0, displayButton.height + 4)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3.5
                Rectangle {
                    objectName: "virtualDisplayDot"
                    visible: band.c.remoteVirtualDisplayEnabled
                    anchors.verticalCenter: parent.verticalCenter
                    width: 5
                    height: 5
                    radius: 2.5
                    color: band.colors.activeGreen
                }
                Text {
                    objectName: "displayMenuLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: band.stream.displayMenuLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: band.colors.mutedInk
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Icons.glyph("chevron.down")
                    font.family: Icons.fontFamily
                    font.pixelSize: 11
                    color: band.colors.mutedInk
                    opacity: 0.75
                }
            }
        }
        ToolbarIcon {
            objectName: "shortcutCaptureButton"
            stream: band.stream
            tipId: "shortcutCapture"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: band.stream.shortcutSymbol
            tint: band.stream.shortcutColor
            pixelSize: 15
            onClicked: band.stream.toggleSystemShortcutCapture()
        }
        ToolbarIcon {
            objectName: "audioButton"
            stream: band.stream
            tipId: "audioMute"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: band.stream.soundSymbol
            tint: band.stream.soundColor
            pixelSize: 15
            onClicked: band.c.toggleAudioMute()
        }
        ToolbarIcon {
            objectName: "fileTransferButton"
            stream: band.stream
            tipId: "fileTransfer"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: "folder.badge.plus"
            tint: band.colors.primaryInk
            pixelSize: 15
            onClicked: band.c.openFileTransfer()
        }
        ToolbarIcon {
            objectName: "reconnectButton"
            stream: band.stream
            tipId: "reconnect"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: "arrow.clockwise"
            tint: band.colors.mutedInk
            pixelSize: 14
            onClicked: band.c.connect(false)
        }
        ToolbarIcon {
            id: moreButton
            objectName: "moreMenuButton"
            stream: band.stream
            tipId: "moreMenu"
            tipTitle: band.stream.toolbarTips[tipId].title
            tipSubtitle: band.stream.toolbarTips[tipId].subtitle
            symbol: "ellipsis"
            tint: band.colors.mutedInk
            pixelSize: 16
            onClicked: moreMenu.popup(moreButton, moreButton.width - moreMenu.width,
                                      moreButton.height + 4)
        }
    }

    StreamMenuPopup {
        id: telemetryMenu
        objectName: "telemetryMenu"
        stream: band.stream
        menuName: "telemetry"
        // While live, the link's numbers head the menu.
        leadingRows: band.c.isConnected ? 2 : 0
        entries: (band.c.isConnected
                  ? [{ "kind": "text", "text": band.stream.telemetrySummary, "symbol": "",
                       "enabled": false, "checked": false },
                     { "kind": "divider", "text": "", "symbol": "", "enabled": false,
                       "checked": false }]
                  : []).concat(band.stream.telemetryMenu)
    }
    StreamMenuPopup {
        id: displayMenu
        objectName: "displayMenu"
        stream: band.stream
        menuName: "display"
        entries: band.stream.displayMenu
    }
    StreamMenuPopup {
        id: moreMenu
        objectName: "moreMenu"
        stream: band.stream
        menuName: "more"
        entries: band.stream.moreMenu
    }
}
