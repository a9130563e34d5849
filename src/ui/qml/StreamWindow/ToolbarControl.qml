import Quorix
import QtQuick

// A title-band control: the hover chrome (a soft fill under the pointer, dimmed while
// disabled, 22 high), its hover tip through the window's tip state, and a click.
Item {
    id: control

    required property var stream
    property string tipId
    property string tipTitle
    property string tipSubtitle
    // Dims the control and drops the hover fill; the click goes only while it holds.
    property bool active: true
    property real horizontalPadding: 0
    property real minWidth: 0
    // The hover fill; a pill draws its own capsule instead.
    property bool chrome: true
    default property alias content: holder.data
    readonly property bool hovered: hover.hovered
    readonly property Item root: stream ? findRoot() : null

    signal clicked

    implicitWidth: Math.max(minWidth, holder.childrenRect.width + 2 * horizontalPadding)
    implicitHeight: 22
    Accessible.role: Accessible.Button
    Accessible.name: tipTitle
    Accessible.description: stream ? stream.controller.tipState.helpTag(tipTitle, tipSubtitle) : ""
    Accessible.onPressAction: if (active) control.clicked()

    function findRoot() {
        let item = control;
        while (item.parent)
            item = item.parent;
        return item;
    }
    function frame() {
        return control.mapToItem(root, 0, 0, control.width, control.height);
    }
    function report(hovering) {
        if (tipId.length > 0 && stream)
            stream.controller.tipState.handleHover(tipId, hovering, tipTitle, tipSubtitle,
                                                   frame());
    }

    Rectangle {
        visible: control.chrome
        anchors.fill: parent
        radius: 5.5
        color: control.stream ? control.stream.colors.ghostChromeFill(control.active,
                                                                       control.hovered)
                              : "transparent"
        Behavior on color {
            ColorAnimation {
                duration: 100
                easing.type: Easing.OutQuad
            }
        }
    }
    Item {
        id: holder
        x: Math.round((control.width - childrenRect.width) / 2)
        width: childrenRect.width
        height: parent.height
        opacity: control.stream ? control.stream.colors.ghostChromeOpacity(control.active) : 1
    }
    HoverHandler {
        id: hover
        onHoveredChanged: control.report(hovered)
    }
    MouseArea {
        anchors.fill: parent
        enabled: control.active
        acceptedButtons: Qt.LeftButton
        onClicked: control.clicked()
    }
    onTipTitleChanged: if (hovered) report(true)
    onTipSubtitleChanged: if (hovered) report(true)
    onXChanged: if (hovered) report(true)
    onWidthChanged: if (hovered) report(true)
}
