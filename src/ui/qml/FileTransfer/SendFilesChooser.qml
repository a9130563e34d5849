// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel

// Picks local files and folders, several at once and from several folders, to send into the
// remote folder shown. A click marks or unmarks an item; a double click opens a folder.
Dialog {
    id: chooser

    required property var windowState
    readonly property var texts: windowState.texts
    // Marked items, by URL text.
    property var marked: ({})
    property int markedCount: 0
    // The local folder listed, and its path.
    property url currentFolder
    readonly property string currentPath: decodeURIComponent(
        currentFolder.toString().replace(/^file:\/\//, ""))

    function openAt(folder) {
        marked = {};
        markedCount = 0;
        currentFolder = folder;
        open();
    }
    function goUp() {
        const path = currentPath.replace(/\/+$/, "");
        const cut = path.lastIndexOf("/");
        if (cut < 0)
            return;
        const parent = cut === 0 ? "/" : path.substring(0, cut);
        currentFolder = "file://" + parent.split("/").map(encodeURIComponent).join("/");
    }
    function toggle(url) {
        const key = url.toString();
        const next = Object.assign({}, marked);
        if (next[key])
            delete next[key];
        else
            next[key] = true;
        marked = next;
        markedCount = Object.keys(next).length;
    }
    function send() {
        const urls = Object.keys(marked).map(key => Qt.url(key));
        close();
        if (urls.length > 0)
            windowState.sendUrls(urls);
    }

    objectName: "sendFilesChooser"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 14
    width: Math.min(560, parent ? parent.width - 40 : 560)
    height: Math.min(440, parent ? parent.height - 40 : 440)
    closePolicy: Popup.CloseOnEscape

    contentItem: ColumnLayout {
        spacing: 8

        Text {
            objectName: "chooserTitle"
            Layout.fillWidth: true
            text: chooser.windowState.chooserTitle
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Palette.text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            SymbolButton {
                objectName: "chooserUp"
                symbol: "chevron.left"
                enabled: chooser.currentPath.length > 1
                Accessible.name: "Up"
                onClicked: chooser.goUp()
            }
            Text {
                objectName: "chooserFolder"
                Layout.fillWidth: true
                text: chooser.currentPath
                textFormat: Text.PlainText
                elide: Text.ElideLeft
                font.pixelSize: 11
                font.family: "monospace"
                color: Palette.secondary
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Palette.controlBackground
            border.color: Palette.separator
            ListView {
                id: files
                objectName: "chooserList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                model: FolderListModel {
                    id: folders
                    folder: chooser.currentFolder
                    showDirsFirst: true
                    showDotAndDotDot: false
                    showHidden: false
                    sortCaseSensitive: false
                }
                delegate: Rectangle {
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    readonly property bool isMarked: chooser.marked[fileUrl.toString()] === true
                    objectName: "chooserItem_" + fileName
                    width: files.width
                    height: 24
                    color: isMarked ? Qt.rgba(Palette.accent.r, Palette.accent.g,
                                              Palette.accent.b, 0.18) : "transparent"
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        spacing: 8
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: Icons.glyph(isMarked ? "checkmark.circle.fill"
                                                       : (fileIsDir ? "folder.fill" : "doc"))
                            font.family: Icons.fontFamily
                            font.pixelSize: 15
                            color: isMarked || fileIsDir ? Palette.accent : Palette.secondary
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: files.width - 50
                            text: fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.pixelSize: 12
                            color: Palette.text
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: chooser.toggle(fileUrl)
                        onDoubleClicked: {
                            if (fileIsDir) {
                                // The click before the double click marked it.
                                chooser.toggle(fileUrl);
                                chooser.currentFolder = fileUrl;
                            }
                        }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "chooserCancel"
                label: chooser.texts.cancel
                onClicked: chooser.close()
            }
            SymbolButton {
                objectName: "chooserSend"
                label: chooser.texts.chooserSend
                prominent: true
                enabled: chooser.markedCount > 0
                onClicked: chooser.send()
            }
        }
    }
}
