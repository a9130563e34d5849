// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The footer: proxy, built-in mesh, version and updater state, and the set-up or portal link.
Rectangle {
    id: footer

    required property var main

    implicitHeight: row.implicitHeight + 14
    color: Palette.windowBackground

    component Separator: Text {
        text: "\u00B7"
        font.pixelSize: 10
        color: Palette.tertiary
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 7
        anchors.bottomMargin: 7
        spacing: 10

        SymbolLabel {
            objectName: "proxyLabel"
            symbol: footer.main.proxySymbol
            text: footer.main.proxyText
            color: Palette.named(footer.main.proxyTint)
            pixelSize: 10
        }

        Separator { visible: footer.main.meshVisible }
        RowLayout {
            objectName: "meshIndicator"
            visible: footer.main.meshVisible
            spacing: 4
            Accessible.name: meshText.text
            Accessible.description: footer.main.meshHelp
            Rectangle {
                Layout.preferredWidth: 6
                Layout.preferredHeight: 6
                radius: 3
                color: Palette.named(footer.main.meshCircle)
            }
            Text {
                id: meshText
                text: footer.main.meshText
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: Palette.named(footer.main.meshTextTint)
            }
            HoverHandler { id: meshHover }
            ToolTip.visible: meshHover.hovered && footer.main.meshHelp.length > 0
            ToolTip.text: footer.main.meshHelp
        }

        Separator {}
        Text {
            objectName: "versionText"
            text: footer.main.versionText
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: Palette.secondary
            Accessible.name: text
        }

        Separator { visible: footer.main.updaterStatus.length > 0 }
        Text {
            objectName: "updaterStatus"
            visible: footer.main.updaterStatus.length > 0
            Layout.maximumWidth: 220
            text: footer.main.updaterStatus
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 10
            color: Palette.named(footer.main.updaterStatusTint)
            Accessible.name: text
        }

        Item { Layout.fillWidth: true }

        Text {
            objectName: "footerAction"
            text: footer.main.footerActionText
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Palette.accent
            Accessible.role: Accessible.Link
            Accessible.name: text
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: footer.main.runFooterAction()
            }
        }
    }
}
