import Quorix
import QtQuick

// The content of a stream window: the title band with its toolbar, a hairline, and the stage
// that holds the picture, the performance overlay, the file-drop layer and the lock or status
// panel; the toolbar's tip above everything.
Item {
    id: root

    required property var stream
    readonly property var c: stream.controller

    Column {
        anchors.fill: parent
        spacing: 0

        TitleBand {
            objectName: "titleBand"
            width: parent.width
            height: 34
            stream: root.stream
        }
        // One whole pixel, so the picture below starts on a pixel.
        Rectangle {
            width: parent.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.09)
        }
        Item {
            id: stage
            objectName: "stage"
            width: parent.width
            height: Math.max(0, parent.height - 35)
            clip: true

            Rectangle {
                anchors.fill: parent
                color: "black"
                z: -1
            }
            // The picture goes here, at z 0, from the window.
            PerfHudOverlay {
                z: 2
                stream: root.stream
            }
            // Only for a device with a file session.
            Loader {
                objectName: "fileDropLayer"
                anchors.fill: parent
                z: 3
                active: !!root.c.fileSession
                sourceComponent: StreamFileTransferOverlayView {
                    stream: root.stream
                    deviceName: root.c.deviceName
                    dropState: root.c.fileDropState
                    session: root.c.fileSession
                    onOpenPanel: root.c.openFileTransfer()
                }
            }
            LockPanel {
                objectName: "lockPanel"
                z: 4
                anchors.centerIn: parent
                visible: root.stream.stagePanel === "lock"
                stream: root.stream
            }
            StatusPanel {
                objectName: "statusPanel"
                z: 4
                anchors.centerIn: parent
                visible: root.stream.stagePanel === "status"
                stream: root.stream
            }
        }
    }
    ToolbarTipOverlay {
        anchors.fill: parent
        z: 100
        tipState: root.c.tipState
    }
}
