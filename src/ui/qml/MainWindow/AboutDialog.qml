import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorix

// The application's name and version.
Dialog {
    id: dialog

    property string version

    anchors.centerIn: parent
    modal: true
    title: L10n.isChinese ? "关于 Quorix" : "About Quorix"

    // Not a standard button: its text would come from Qt's translations, which the application
    // does not load.
    footer: DialogButtonBox {
        Button {
            text: L10n.isChinese ? "好" : "OK"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    ColumnLayout {
        spacing: 6
        Label {
            text: "Quorix"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            Accessible.name: text
        }
        Label {
            text: (L10n.isChinese ? "版本 " : "Version ") + dialog.version
            textFormat: Text.PlainText
            Accessible.name: text
        }
    }
}
