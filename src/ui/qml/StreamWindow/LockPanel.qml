import Quorix
import QtQuick
import QtQuick.Controls

// The card over the picture while the host's screen is locked: the password field, the
// one-click unlock with a saved password, the error of the last try and the fall-back.
Rectangle {
    id: panel

    required property var stream
    readonly property var c: stream.controller

    // Takes the field's text, empties the field and sends the text.
    function unlock() {
        const password = passwordField.text;
        passwordField.text = "";
        c.sendRemoteUnlock(password);
    }

    width: column.implicitWidth + 56
    height: column.implicitHeight + 56
    radius: 16
    color: Qt.rgba(0, 0, 0, 0.84)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.14)

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 14
        width: Math.max(360, passwordRow.implicitWidth, oneClick.implicitWidth)

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Icons.glyph("lock.fill")
            font.family: Icons.fontFamily
            font.pixelSize: 30
            color: "white"
        }
        Text {
            objectName: "lockTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: panel.stream.lockTitle
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: "white"
        }
        Text {
            width: 360
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: panel.stream.lockHelpText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.75)
        }
        PanelButton {
            id: oneClick
            objectName: "oneClickUnlockButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: panel.c.canUnlockWithSavedPassword
            enabled: !panel.c.unlockInProgress
            prominent: true
            busy: panel.c.unlockInProgress
            symbol: "key.fill"
            text: panel.stream.oneClickUnlockText
            onClicked: panel.c.sendRemoteUnlock("")
        }
        Row {
            id: passwordRow
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            TextField {
                id: passwordField
                objectName: "unlockPasswordField"
                width: 220
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                placeholderText: panel.stream.passwordPlaceholder
                font.pixelSize: 12
                Accessible.name: panel.stream.passwordPlaceholder
                // Return sends whatever the field holds, an empty password too.
                onAccepted: panel.unlock()
            }
            PanelButton {
                objectName: "unlockButton"
                anchors.verticalCenter: parent.verticalCenter
                text: panel.stream.unlockText
                prominent: true
                enabled: panel.stream.unlockEnabled(panel.c.unlockInProgress, passwordField.text)
                onClicked: panel.unlock()
            }
        }
        Text {
            objectName: "unlockError"
            visible: text.length > 0
            width: 360
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: panel.c.unlockErrorMessage
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: panel.stream.colors.systemOrange
        }
        Text {
            objectName: "lockVncLink"
            anchors.horizontalCenter: parent.horizontalCenter
            text: panel.stream.lockPanelVncText
            font.pixelSize: 11
            font.underline: vncHover.hovered
            color: Qt.rgba(1, 1, 1, 0.75)
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.onPressAction: panel.c.fallbackToVNC()
            HoverHandler {
                id: vncHover
                cursorShape: Qt.PointingHandCursor
            }
            MouseArea {
                anchors.fill: parent
                onClicked: panel.c.fallbackToVNC()
            }
        }
    }
}
