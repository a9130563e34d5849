// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The login of a remote device or of this machine, kept in the local credential file. The
// sheet's state holds the texts, the fields and the actions.
Dialog {
    id: sheet

    required property var credentials

    objectName: "credentialSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: credentials.width
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 20
    closePolicy: Popup.CloseOnEscape
    onClosed: credentials.cancel()

    contentItem: ScrollView {
        id: scroll
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 14

            Text {
                Layout.fillWidth: true
                text: sheet.credentials.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Palette.text
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                text: sheet.credentials.note
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Palette.secondary
                Accessible.name: text
            }
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 8
                rowSpacing: 6
                Label {
                    text: sheet.credentials.usernameLabel
                    font.pixelSize: 12
                }
                TextField {
                    objectName: "usernameField"
                    Layout.fillWidth: true
                    // Until the stored login has been read.
                    enabled: !sheet.credentials.loading
                    implicitHeight: 24
                    font.pixelSize: 12
                    text: sheet.credentials.username
                    onTextEdited: sheet.credentials.username = text
                    Accessible.name: sheet.credentials.usernameLabel
                }
                Label {
                    text: sheet.credentials.passwordLabel
                    font.pixelSize: 12
                }
                TextField {
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    enabled: !sheet.credentials.loading
                    implicitHeight: 24
                    font.pixelSize: 12
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    text: sheet.credentials.password
                    onTextEdited: sheet.credentials.password = text
                    Accessible.name: sheet.credentials.passwordLabel
                }
            }
            Text {
                objectName: "credentialError"
                visible: sheet.credentials.errorText.length > 0
                Layout.fillWidth: true
                text: sheet.credentials.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Palette.named("red")
                Accessible.name: text
            }
            RowLayout {
                Layout.fillWidth: true
                SymbolButton {
                    objectName: "clearButton"
                    visible: sheet.credentials.hasStored
                    enabled: !sheet.credentials.loading && !sheet.credentials.writing
                    destructive: true
                    label: sheet.credentials.clearLabel
                    onClicked: sheet.credentials.clear()
                }
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    objectName: "credentialBusy"
                    visible: sheet.credentials.loading || sheet.credentials.writing
                    running: visible
                    padding: 0
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                }
                SymbolButton {
                    objectName: "cancelButton"
                    label: sheet.credentials.cancelLabel
                    onClicked: sheet.credentials.cancel()
                }
                SymbolButton {
                    objectName: "saveButton"
                    prominent: true
                    enabled: sheet.credentials.canSave
                    label: sheet.credentials.saveLabel
                    onClicked: sheet.credentials.save()
                }
            }
        }
    }
}
