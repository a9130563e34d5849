import QtQuick

// The transfer queue under the remote browser: the header with the item count and the rows of
// `session.items`, newest first.
Item {
    id: queue
    // The device's FileTransferClientSession.
    property var session: null
    implicitHeight: 0
}
