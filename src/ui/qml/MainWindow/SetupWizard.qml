// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The set-up wizard: a team passphrase and the way this machine reaches the others. Every
// value and action is the wizard state's; the fields stay usable while an operation runs.
Dialog {
    id: sheet

    required property var wizard

    objectName: "setupWizard"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 510
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 20
    closePolicy: Popup.CloseOnEscape
    onClosed: wizard.dismiss()

    component Caption: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: Palette.secondary
        Accessible.name: text
    }
    component Field: TextField {
        Layout.fillWidth: true
        implicitHeight: 24
        font.pixelSize: 12
        Accessible.name: placeholderText
    }
    component SecretField: Field {
        echoMode: TextInput.Password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
    }
    component LinkButton: Text {
        signal clicked()
        font.pixelSize: 11
        color: Palette.accent
        Accessible.role: Accessible.Button
        Accessible.name: text
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: parent.clicked()
        }
    }
    component Note: RowLayout {
        property string symbol
        property string text
        Layout.fillWidth: true
        spacing: 4
        Text {
            Layout.alignment: Qt.AlignTop
            text: Icons.glyph(parent.symbol)
            font.family: Icons.fontFamily
            font.pixelSize: 12
            color: Palette.secondary
        }
        Text {
            Layout.fillWidth: true
            text: parent.text
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: Palette.secondary
            Accessible.name: text
        }
    }

    contentItem: ScrollView {
        id: scroll
        objectName: "setupWizardScroll"
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 14

            RowLayout {
                spacing: 12
                Rectangle {
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                    radius: 9
                    color: Palette.accent
                    Text {
                        anchors.centerIn: parent
                        text: Icons.glyph("network")
                        font.family: Icons.fontFamily
                        font.pixelSize: 26
                        color: "white"
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: L10n.isChinese ? "欢迎使用 Quorix" : "Welcome to Quorix"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                        Accessible.name: text
                    }
                    Caption {
                        text: L10n.isChinese
                              ? "免域名 P2P / 局域网开箱即连，也可按需绑定你自己的 Cloudflare 域名"
                              : "Connect Macs via zero-config P2P / LAN, or optionally bind your own Cloudflare domain"
                    }
                }
            }

            TabBar {
                id: modes
                objectName: "modeSwitch"
                Layout.fillWidth: true
                currentIndex: sheet.wizard.mode
                onCurrentIndexChanged: sheet.wizard.mode = currentIndex
                Repeater {
                    model: L10n.isChinese ? ["免域名 P2P", "加入 / 配对码", "自建 Cloudflare"]
                                          : ["P2P Quick Start", "Join / Invite Link", "Own Cloudflare"]
                    TabButton {
                        required property string modelData
                        required property int index
                        objectName: "mode-" + index
                        text: modelData
                        font.pixelSize: 11
                        Accessible.name: modelData
                    }
                }
            }

            // Quick start.
            ColumnLayout {
                visible: sheet.wizard.mode === 0
                Layout.fillWidth: true
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    Caption {
                        text: L10n.isChinese ? "设置配对口令（所有要互连的 Mac 填同一口令即可）"
                                             : "Pairing Passphrase (enter the same passphrase on all your Macs)"
                    }
                    LinkButton {
                        objectName: "generateQuick"
                        text: L10n.isChinese ? "随机生成" : "Generate"
                        onClicked: sheet.wizard.generate()
                    }
                }
                SecretField {
                    objectName: "quickSecret"
                    placeholderText: L10n.isChinese ? "至少 6 位，建议 12 位以上" : "At least 6 characters"
                    text: sheet.wizard.teamSecret
                    onTextEdited: sheet.wizard.teamSecret = text
                }
                CheckBox {
                    objectName: "enableHostNow"
                    Layout.fillWidth: true
                    checked: sheet.wizard.enableHostNow
                    onToggled: sheet.wizard.enableHostNow = checked
                    font.pixelSize: 11
                    text: L10n.isChinese ? "同时允许这台 Mac 被控（立即开启局域网 + P2P 共享）"
                                         : "Also allow this Mac to be controlled (enable LAN & P2P sharing)"
                    Accessible.name: text
                }
                Note {
                    symbol: "bolt.horizontal.circle"
                    text: L10n.isChinese
                          ? "无需购买域名、无需注册账号。直接支持局域网直连、内置 EasyTier P2P、直连 UDP、外置 Mesh/Tailscale、文件互传与 VNC/SSH。"
                          : "Zero domain & zero account needed. Supports LAN Direct, Built-in EasyTier P2P, Direct UDP, external Mesh/Tailscale, file transfer, VNC & SSH."
                }
            }

            // Join.
            ColumnLayout {
                visible: sheet.wizard.mode === 1
                Layout.fillWidth: true
                spacing: 10
                Caption {
                    text: L10n.isChinese ? "粘贴配对链接（可选，自动填充下方字段）"
                                         : "Paste Invite Link (optional, auto-fills fields below)"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Field {
                        objectName: "pairingPaste"
                        placeholderText: "quorix://join?secret=..."
                        text: sheet.wizard.pairingPaste
                        onTextEdited: sheet.wizard.pairingPaste = text
                    }
                    SymbolButton {
                        objectName: "parseButton"
                        label: L10n.isChinese ? "解析" : "Parse"
                        onClicked: sheet.wizard.parse()
                    }
                }
                Caption {
                    text: L10n.isChinese ? "云端控制中心地址（纯 P2P 团队留空即可）"
                                         : "Control Center URL (leave blank for pure P2P)"
                }
                Field {
                    objectName: "existingURL"
                    placeholderText: "https://quorix.example.com"
                    text: sheet.wizard.existingURL
                    onTextEdited: sheet.wizard.existingURL = text
                }
                Caption { text: L10n.isChinese ? "配对 / 团队口令" : "Team Passphrase" }
                SecretField {
                    objectName: "joinSecret"
                    placeholderText: L10n.isChinese ? "输入已设置好的口令" : "Enter your shared passphrase"
                    text: sheet.wizard.teamSecret
                    onTextEdited: sheet.wizard.teamSecret = text
                }
            }

            // Own control centre.
            ColumnLayout {
                visible: sheet.wizard.mode === 2
                Layout.fillWidth: true
                spacing: 10
                Caption {
                    text: L10n.isChinese ? "你自己的 Cloudflare 域名（解锁 iPhone 网页端与 443 保底）"
                                         : "Your Cloudflare Domain (optional add-on for iPhone Safari & 443 fallback)"
                }
                Field {
                    objectName: "domain"
                    placeholderText: "example.com"
                    text: sheet.wizard.domain
                    onTextEdited: sheet.wizard.domain = text
                }
                RowLayout {
                    Layout.fillWidth: true
                    Caption {
                        text: L10n.isChinese ? "设置团队口令（其他 Mac / iPhone 登录用）" : "Team Passphrase"
                    }
                    LinkButton {
                        objectName: "generateDeploy"
                        text: L10n.isChinese ? "随机生成" : "Generate"
                        onClicked: sheet.wizard.generate()
                    }
                }
                SecretField {
                    objectName: "deploySecret"
                    placeholderText: L10n.isChinese ? "至少 6 位，建议 12 位以上" : "At least 6 characters"
                    text: sheet.wizard.teamSecret
                    onTextEdited: sheet.wizard.teamSecret = text
                }
                Caption { text: L10n.isChinese ? "一次性 Cloudflare API Token" : "One-Time Cloudflare API Token" }
                SecretField {
                    objectName: "cfToken"
                    placeholderText: L10n.isChinese ? "粘贴你的 Cloudflare API Token" : "Paste your Cloudflare API Token"
                    text: sheet.wizard.cfToken
                    onTextEdited: sheet.wizard.cfToken = text
                }
                Note {
                    symbol: "lock.shield"
                    text: L10n.isChinese
                          ? "仅部署到你自己的 Cloudflare 账号；Token 仅驻留内存，完成后立刻销毁，绝不落盘。"
                          : "Deploys strictly to YOUR Cloudflare account; token stays in memory and is discarded immediately after."
                }
            }

            RowLayout {
                visible: sheet.wizard.progressText.length > 0
                Layout.fillWidth: true
                spacing: 8
                BusyIndicator {
                    visible: sheet.wizard.busy
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Text {
                    objectName: "progressLine"
                    Layout.fillWidth: true
                    text: sheet.wizard.progressText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Palette.accent
                    Accessible.name: text
                }
            }

            TextEdit {
                objectName: "errorLine"
                visible: sheet.wizard.errorText.length > 0
                Layout.fillWidth: true
                text: sheet.wizard.errorText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 11
                color: Palette.named("red")
                Accessible.name: text
            }

            RowLayout {
                Layout.fillWidth: true
                SymbolButton {
                    objectName: "laterButton"
                    enabled: !sheet.wizard.busy
                    label: L10n.isChinese ? "稍后再说" : "Later"
                    onClicked: sheet.wizard.dismiss()
                }
                Item { Layout.fillWidth: true }
                SymbolButton {
                    objectName: "primaryButton"
                    prominent: true
                    enabled: !sheet.wizard.busy && !sheet.wizard.primaryDisabled
                    label: sheet.wizard.primaryTitle
                    onClicked: sheet.wizard.runPrimary()
                }
            }
        }
    }
}
