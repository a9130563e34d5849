import Quorix
import QtQuick

// A turning arrow in white, for the dark cards while something is under way.
Text {
    id: spinner

    property int size: 28

    text: Icons.glyph("arrow.clockwise")
    font.family: Icons.fontFamily
    font.pixelSize: size
    color: "white"
    Accessible.role: Accessible.Animation

    RotationAnimator on rotation {
        running: spinner.visible
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
    }
}
