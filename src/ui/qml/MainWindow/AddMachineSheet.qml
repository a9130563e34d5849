// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Puts a machine into the list by hand: any one way of reaching it is enough.
Dialog {
    id: sheet

    required property var main
    required property int nextPort
    readonly property var titles: main.manualFieldTitles(nextPort)
    // The form's fields in their order, by the names the state reads them under.
    readonly property var fieldNames: ["name", "slug", "lanIp", "meshIp", "sshUser",
                                       "webVncHost", "vncHost", "sshHost", "localPort"]
    property var values: ({})
    readonly property bool canSubmit: main.canAddManual(values)

    objectName: "addMachineSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 470
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 20
    closePolicy: Popup.CloseOnEscape

    Component.onCompleted: {
        const initial = {}
        for (const name of fieldNames)
            initial[name] = ""
        initial.sshUser = main.loginName
        initial.localPort = String(nextPort)
        values = initial
    }

    function setValue(name, text) {
        const changed = Object.assign({}, values)
        changed[name] = text
        values = changed
    }

    contentItem: ColumnLayout {
        spacing: 14
        Text {
            text: L10n.isChinese ? "手动添加机器" : "Add Machine Manually"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Palette.text
            Accessible.name: text
        }
        Text {
            Layout.fillWidth: true
            text: L10n.isChinese
                  ? "只需填写 P2P 机器标识、局域网 IP、外置 Mesh/Tailscale IP 或 Cloudflare 域名中的任意一项即可。"
                  : "Fill any one of P2P Machine ID, LAN IP, Mesh/Tailscale IP, or Cloudflare domain."
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Palette.secondary
        }
        ScrollView {
            id: scroll
            objectName: "addMachineScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: form.implicitHeight
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                id: form
                width: scroll.availableWidth
                spacing: 6
                Repeater {
                    model: sheet.fieldNames.length
                    ColumnLayout {
                        required property int index
                        Layout.fillWidth: true
                        spacing: 2
                        Divider {
                            visible: index === 5
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                        }
                        Label {
                            Layout.fillWidth: true
                            text: sheet.titles[index]
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            color: Palette.text
                        }
                        TextField {
                            objectName: "field-" + sheet.fieldNames[index]
                            Layout.fillWidth: true
                            Layout.rightMargin: 12
                            implicitHeight: 24
                            font.pixelSize: 12
                            text: sheet.values[sheet.fieldNames[index]] ?? ""
                            onTextEdited: sheet.setValue(sheet.fieldNames[index], text)
                            Accessible.name: sheet.titles[index]
                        }
                    }
                }
            }
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            SymbolButton {
                objectName: "cancelButton"
                label: L10n.isChinese ? "取消" : "Cancel"
                onClicked: sheet.close()
            }
            SymbolButton {
                objectName: "addButton"
                prominent: true
                enabled: sheet.canSubmit
                label: L10n.isChinese ? "添加" : "Add"
                onClicked: {
                    sheet.main.addManual(sheet.values, sheet.nextPort)
                    sheet.close()
                }
            }
        }
    }
}
