import Quorix
import QtQuick

// The toolbar's hover tip: a dark bubble under its control, kept inside the window. It takes
// no pointer events.
Item {
    id: overlay

    required property var tipState
    readonly property bool showing: tipState.hasTip
    // The tip on screen, kept while it fades out.
    property var tip: ({ "id": "", "title": "", "subtitle": "", "anchorRect": Qt.rect(0, 0, 0, 0) })

    enabled: false

    Connections {
        target: overlay.tipState
        function onChanged() {
            if (overlay.tipState.hasTip) {
                const t = overlay.tipState.activeTip;
                overlay.tip = { "id": t.id, "title": t.title, "subtitle": t.subtitle,
                                "anchorRect": t.anchorRect };
            }
        }
    }

    Rectangle {
        id: bubble
        objectName: "toolbarTip"
        readonly property point origin: overlay.tipState.tipOrigin(
            overlay.tip.anchorRect, Qt.size(width, height), overlay.width)
        x: origin.x
        y: origin.y
        width: texts.implicitWidth + 20
        height: texts.implicitHeight + 12
        visible: opacity > 0
        opacity: overlay.showing ? 1 : 0
        radius: 8
        color: Qt.rgba(0.11, 0.11, 0.11, 0.94)
        border.width: 0.75
        border.color: Qt.rgba(1, 1, 1, 0.18)

        // Handed from one control to the next, the bubble slides to its new place.
        Behavior on x {
            enabled: bubble.opacity === 1
            NumberAnimation {
                duration: 120
                easing.type: Easing.OutQuad
            }
        }
        Behavior on y {
            enabled: bubble.opacity === 1
            NumberAnimation {
                duration: 120
                easing.type: Easing.OutQuad
            }
        }
        Behavior on opacity {
            NumberAnimation {
                duration: 120
                easing.type: Easing.OutQuad
            }
        }

        Column {
            id: texts
            x: 10
            y: 6
            spacing: 2
            Text {
                objectName: "tipTitle"
                text: overlay.tip.title
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: "white"
            }
            Text {
                objectName: "tipSubtitle"
                visible: text.length > 0
                text: overlay.tip.subtitle
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Qt.rgba(1, 1, 1, 0.78)
            }
        }
    }
}
