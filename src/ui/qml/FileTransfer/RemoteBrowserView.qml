// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// The remote folder of the selected device in one of five states (connection error,
// connecting, listing error, the entries, an empty folder), with a highlight while local files
// are dragged over it; dropped files go up into the folder shown.
Item {
    id: browser

    required property var windowState
    readonly property var texts: windowState.texts
    readonly property string state_: windowState.browserState
    property bool isDropTargeted: false

    clip: true

    component StateText: Text {
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: Palette.secondary
    }
    component StateSymbol: Text {
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        font.family: Icons.fontFamily
    }

    Column {
        objectName: "browserConnectionError"
        visible: browser.state_ === "connectionError"
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        spacing: 12
        StateSymbol {
            text: Icons.glyph("exclamationmark.triangle.fill")
            font.pixelSize: 28
            color: Palette.named("orange")
        }
        StateText {
            width: parent.width
            text: browser.windowState.unableToConnectText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Palette.text
        }
        StateText {
            objectName: "connectionErrorMessage"
            width: parent.width
            text: browser.windowState.errorMessage
        }
        SymbolButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: browser.texts.retry
            prominent: true
            onClicked: browser.windowState.retryConnection()
        }
    }

    Column {
        objectName: "browserConnecting"
        visible: browser.state_ === "connecting"
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        spacing: 10
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: parent.visible
            implicitWidth: 28
            implicitHeight: 28
        }
        StateText {
            width: parent.width
            text: browser.windowState.connectingText
        }
    }

    Column {
        objectName: "browserListingError"
        visible: browser.state_ === "listingError"
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        spacing: 10
        StateSymbol {
            text: Icons.glyph("folder.badge.questionmark")
            font.pixelSize: 26
            color: Palette.named("orange")
        }
        StateText {
            objectName: "listErrorMessage"
            width: parent.width
            text: browser.windowState.listError
        }
        SymbolButton {
            objectName: "goToDownloadsButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: browser.texts.goToDownloads
            onClicked: browser.windowState.goToDownloads()
        }
    }

    Column {
        objectName: "browserEmpty"
        visible: browser.state_ === "empty"
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        spacing: 10
        StateSymbol {
            text: Icons.glyph("tray.and.arrow.up")
            font.pixelSize: 30
            color: Palette.secondary
        }
        StateText {
            objectName: "emptyHeadline"
            width: parent.width
            text: browser.windowState.emptyHeadline
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Palette.text
        }
        StateText {
            width: parent.width
            text: browser.windowState.dragHintText
        }
    }

    ListView {
        id: list
        objectName: "browserEntries"
        visible: browser.state_ === "entries"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: browser.windowState.filteredEntries
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
        delegate: RemoteFileRowView {
            width: list.width
            downloadLabel: browser.texts.download
            onContextMenuRequested: contextMenu.openFor(path, isDir)
            onOpenFolder: browser.windowState.openFolder(path)
            onDownload: browser.windowState.download(path)
            onActivated: browser.windowState.activateEntry(path)
        }
    }

    Menu {
        id: contextMenu
        objectName: "entryContextMenu"
        property string path
        property bool isDir: false
        margins: 8
        function openFor(entryPath, entryIsDir) {
            path = entryPath;
            isDir = entryIsDir;
            popup();
        }
        MenuItem {
            objectName: "menuOpenFolder"
            text: browser.texts.openFolder
            visible: contextMenu.isDir
            height: visible ? implicitHeight : 0
            onTriggered: browser.windowState.openFolder(contextMenu.path)
        }
        MenuItem {
            objectName: "menuDownload"
            text: browser.texts.downloadToDownloads
            onTriggered: browser.windowState.download(contextMenu.path)
        }
        MenuItem {
            objectName: "menuCopyPath"
            text: browser.texts.copyRemotePath
            onTriggered: browser.windowState.copyRemotePath(contextMenu.path)
        }
    }

    // Above the content; it takes no pointer events.
    Item {
        objectName: "dropHighlight"
        anchors.fill: parent
        visible: browser.isDropTargeted
        enabled: false

        Rectangle {
            anchors.fill: parent
            anchors.margins: 10
            radius: 10
            color: Qt.rgba(Palette.accent.r, Palette.accent.g, Palette.accent.b, 0.14)
        }
        Canvas {
            id: dashes
            anchors.fill: parent
            anchors.margins: 10
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onVisibleChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                ctx.strokeStyle = Palette.accent;
                ctx.lineWidth = 2;
                ctx.setLineDash([3.5, 2.5]);
                ctx.beginPath();
                ctx.roundedRect(1, 1, width - 2, height - 2, 9, 9);
                ctx.stroke();
            }
        }
        Rectangle {
            anchors.centerIn: parent
            width: card.implicitWidth + 36
            height: card.implicitHeight + 24
            radius: 10
            color: Qt.rgba(1, 1, 1, 0.85)
            Column {
                id: card
                anchors.centerIn: parent
                spacing: 6
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Icons.glyph("arrow.up.doc.fill")
                    font.family: Icons.fontFamily
                    font.pixelSize: 28
                    color: Palette.accent
                }
                Text {
                    objectName: "dropTargetText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: browser.windowState.dropTargetText
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Palette.text
                }
            }
        }
    }

    DropArea {
        objectName: "browserDropArea"
        anchors.fill: parent
        onEntered: (drag) => {
            if (!drag.hasUrls) {
                drag.accepted = false;
                return;
            }
            drag.accept(Qt.CopyAction);
            browser.isDropTargeted = true;
        }
        onExited: browser.isDropTargeted = false
        onDropped: (drop) => {
            browser.isDropTargeted = false;
            if (!drop.hasUrls)
                return;
            browser.windowState.dropUrls(drop.urls);
            drop.accept(Qt.CopyAction);
        }
    }
}
