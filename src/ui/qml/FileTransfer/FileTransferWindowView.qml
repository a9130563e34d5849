import Quorix
import QtQuick

// The file-transfer window's root view: the session view of the selected device, which follows
// the window state's session.
Item {
    id: view

    required property var windowState

    FileTransferSessionContentView {
        anchors.fill: parent
        windowState: view.windowState
    }
}
