// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Asks for the name of a new folder inside the remote folder shown. Only the Create button
// creates it; a failure shows as a red line and the sheet stays.
Dialog {
    id: sheet

    required property var windowState
    readonly property var texts: windowState.texts

    objectName: "newFolderSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 18
    width: 340
    closePolicy: Popup.CloseOnEscape
    visible: windowState.showingNewFolderSheet
    onClosed: windowState.showingNewFolderSheet = false
    onOpened: nameField.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 12

        Text {
            text: sheet.texts.newFolderTitle
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Palette.text
        }
        Text {
            objectName: "newFolderPath"
            Layout.fillWidth: true
            text: sheet.windowState.currentPath
            textFormat: Text.PlainText
            elide: Text.ElideLeft
            maximumLineCount: 1
            font.pixelSize: 10
            color: Palette.secondary
        }
        TextField {
            id: nameField
            objectName: "newFolderName"
            Layout.fillWidth: true
            placeholderText: sheet.texts.folderName
            Accessible.name: sheet.texts.folderName
            text: sheet.windowState.newFolderName
            onTextEdited: sheet.windowState.newFolderName = text
        }
        Text {
            objectName: "newFolderError"
            Layout.fillWidth: true
            visible: sheet.windowState.newFolderError.length > 0
            text: sheet.windowState.newFolderError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: Palette.named("red")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "newFolderCancel"
                label: sheet.texts.cancel
                onClicked: sheet.windowState.showingNewFolderSheet = false
            }
            SymbolButton {
                objectName: "newFolderCreate"
                label: sheet.texts.create
                prominent: true
                enabled: sheet.windowState.canCreateFolder
                onClicked: sheet.windowState.createFolder()
            }
        }
    }
}
