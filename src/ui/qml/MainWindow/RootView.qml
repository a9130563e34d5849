import QtQuick
import Quorix
import Quorix.State

// The main window's frame. Its header, tabs and footer come with the main window's views.
Item {
    id: root

    required property var shell
}
