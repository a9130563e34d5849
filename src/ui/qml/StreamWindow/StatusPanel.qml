import Quorix
import QtQuick
import QtQuick.Controls

// The card over the picture while the stream is not live: a spinner and the state while it
// connects; after a failure, the message and the ways on.
Rectangle {
    id: panel

    required property var stream
    readonly property var c: stream.controller

    width: column.implicitWidth + 48
    height: column.implicitHeight + 48
    radius: 14
    color: Qt.rgba(0, 0, 0, 0.78)

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12

        Spinner {
            objectName: "statusSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !panel.stream.statusHasError
        }
        Text {
            objectName: "statusState"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 440)
            horizontalAlignment: Text.AlignHCenter
            text: panel.c.connectionState
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: "white"
        }
        Text {
            objectName: "statusMessage"
            visible: panel.stream.statusHasError
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 440)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: panel.c.errorMessage
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.75)
        }
        Row {
            visible: panel.stream.statusHasError
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            Repeater {
                model: panel.stream.statusButtons
                PanelButton {
                    required property string modelData
                    objectName: "status_" + modelData
                    text: panel.stream.statusButtonText(modelData)
                    prominent: modelData === "retry"
                    onClicked: panel.stream.pressStatusButton(modelData)
                }
            }
        }
    }
}
