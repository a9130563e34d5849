// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls

// The transfer queue under the remote browser: the header with the item count and the rows of
// `session.items`, newest first, in a list at most 175 high.
Item {
    id: queue
    // The device's FileTransferClientSession.
    property var session: null
    readonly property int maximumListHeight: 175

    implicitHeight: header.height + 1 + list.height
    implicitWidth: 480

    Rectangle {
        id: header
        objectName: "queueHeader"
        width: parent.width
        height: Math.max(title.implicitHeight, clearButton.implicitHeight) + 12
        color: Qt.rgba(Palette.controlBackground.r, Palette.controlBackground.g,
                       Palette.controlBackground.b, 0.6)

        SymbolLabel {
            id: title
            objectName: "queueTitle"
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            symbol: "arrow.up.arrow.down"
            text: queue.session ? queue.session.queueTitle : ""
            pixelSize: 12
            weight: Font.DemiBold
            color: Palette.secondary
            maximumTextWidth: header.width - 28 - (clearButton.visible ? clearButton.width : 0)
        }
        ToolButton {
            id: clearButton
            objectName: "clearFinishedButton"
            visible: queue.session ? queue.session.showsClearFinished : false
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            flat: true
            padding: 2
            text: queue.session ? queue.session.clearFinishedText : ""
            Accessible.name: text
            contentItem: Text {
                text: clearButton.text
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: clearButton.down ? Palette.text : Palette.secondary
            }
            background: Item {}
            onClicked: queue.session.clearFinished()
        }
    }
    Divider {
        id: headerLine
        y: header.height
        width: parent.width
    }
    ListView {
        id: list
        objectName: "queueList"
        y: header.height + 1
        width: parent.width
        height: Math.min(contentHeight, queue.maximumListHeight)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: queue.session ? queue.session.items : null
        ScrollBar.vertical: ScrollBar {
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        delegate: Column {
            id: entry
            required property string itemId
            required property string fileName
            required property bool isDirectory
            required property string directionSymbol
            required property string directionColor
            required property var rowStatus
            required property bool showsProgress
            required property real progress
            required property string secondLine
            required property string secondLineColor
            required property string actionButton
            required property string localPath

            width: list.width
            TransferQueueRowView {
                objectName: "queueRow_" + entry.fileName
                width: parent.width
                session: queue.session
                itemId: entry.itemId
                fileName: entry.fileName
                isDirectory: entry.isDirectory
                directionSymbol: entry.directionSymbol
                directionColor: entry.directionColor
                rowStatus: entry.rowStatus
                showsProgress: entry.showsProgress
                progress: entry.progress
                secondLine: entry.secondLine
                secondLineColor: entry.secondLineColor
                actionButton: entry.actionButton
                onCancelRequested: queue.session.cancelTransfer(entry.itemId)
                onRetryRequested: queue.session.retryTransfer(entry.itemId)
                onRevealRequested: FileReveal.reveal(entry.localPath)
            }
            Divider {
                x: 36
                width: parent.width - 36
            }
        }
    }
}
