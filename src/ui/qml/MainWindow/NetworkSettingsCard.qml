// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings tab's network card: each control shows its stored setting and changes it.
TabCard {
    id: card

    required property var tabs
    property alias peersInput: peersField.text
    property alias meshIpInput: meshField.text
    property bool savedHint: false
    // "Apply" was pressed; the tab resets the hint.
    signal applied()

    objectName: "networkCard"

    Text {
        text: L10n.isChinese ? "网络与系统体验" : "Network & System"
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: Palette.text
    }
    CheckBox {
        objectName: "builtInMeshToggle"
        Layout.fillWidth: true
        font.pixelSize: 12
        text: L10n.isChinese ? "启用内置 EasyTier P2P 组网（无需单独装 EasyTier，免 sudo）"
                             : "Built-in EasyTier P2P mesh (no separate install, zero-sudo)"
        checked: card.tabs.builtInMesh
        Accessible.name: text
        onToggled: card.tabs.setBuiltInMesh(checked)
    }
    RowLayout {
        Layout.fillWidth: true
        Text {
            text: L10n.isChinese ? "默认极速流连接方式" : "Default Stream Connection"
            font.pixelSize: 12
            color: Palette.text
        }
        Item { Layout.fillWidth: true }
        Segmented {
            objectName: "transportPicker"
            Layout.fillWidth: false
            Layout.preferredWidth: 290
            Layout.maximumWidth: 290
            titles: L10n.isChinese ? ["自动", "EasyTier", "Cloudflare", "局域网"]
                                   : ["Auto", "EasyTier", "Cloudflare", "LAN"]
            current: card.tabs.transportIndex
            Accessible.name: L10n.isChinese ? "默认极速流连接方式" : "Default Stream Connection"
            onChosen: index => card.tabs.setTransport(index)
        }
    }
    CheckBox {
        objectName: "proxyToggle"
        Layout.fillWidth: true
        font.pixelSize: 12
        text: L10n.isChinese ? "自动感知 Clash 代理并热切换隧道（推荐）"
                             : "Auto-detect Clash proxy & hot-switch tunnels"
        checked: card.tabs.autoDetectProxy
        Accessible.name: text
        onToggled: card.tabs.setAutoDetectProxy(checked)
    }
    CheckBox {
        objectName: "preferLanToggle"
        Layout.fillWidth: true
        font.pixelSize: 12
        text: L10n.isChinese ? "同局域网自动优先内网 IP 直连（0ms 延迟）"
                             : "Prefer direct LAN IP when on the same Wi-Fi (0ms)"
        checked: card.tabs.preferLan
        Accessible.name: text
        onToggled: card.tabs.setPreferLan(checked)
    }
    Disclosure {
        id: peersGroup
        objectName: "peersGroup"
        Layout.fillWidth: true
        title: L10n.isChinese ? "自定义 EasyTier 中继节点 & 外置 Mesh IP（Tailscale / ZeroTier）"
                              : "Custom EasyTier Relay Nodes & External Mesh IP"
    }
    ColumnLayout {
        visible: peersGroup.expanded
        Layout.fillWidth: true
        Layout.topMargin: 6
        spacing: 8
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: Palette.secondary
            text: L10n.isChinese ? "自定义 EasyTier 中继节点（逗号分隔，如 tcp://relay.example.com:11010）"
                                 : "Custom EasyTier peers (comma-separated, e.g. tcp://relay.example.com:11010)"
        }
        TextField {
            id: peersField
            objectName: "peersField"
            Layout.fillWidth: true
            font.pixelSize: 12
            placeholderText: "tcp://..."
            Accessible.name: L10n.isChinese ? "自定义 EasyTier 中继节点" : "Custom EasyTier peers"
        }
        CheckBox {
            objectName: "publicPeersToggle"
            Layout.fillWidth: true
            font.pixelSize: 11
            text: L10n.isChinese ? "同时保留内置社区公共节点作为冗余"
                                 : "Also include built-in public community peers"
            checked: card.tabs.usePublicPeers
            Accessible.name: text
            onToggled: card.tabs.setUsePublicPeers(checked)
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: Palette.secondary
            text: L10n.isChinese ? "外置 Mesh / VPN IP 覆盖（留空则自动识别 Tailscale 100.x / 外置 EasyTier 10.126.x）"
                                 : "External Mesh / VPN IP override (leave blank to auto-detect Tailscale / external EasyTier)"
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                id: meshField
                objectName: "meshIpField"
                Layout.fillWidth: true
                font.pixelSize: 12
                placeholderText: "100.x.x.x / 10.126.x.x"
                Accessible.name: L10n.isChinese ? "外置 Mesh / VPN IP" : "External Mesh / VPN IP"
            }
            SymbolButton {
                objectName: "applyButton"
                label: card.tabs.applyTitle(card.savedHint)
                onClicked: {
                    card.tabs.applyNetwork(peersField.text, meshField.text)
                    card.savedHint = true
                    card.applied()
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Text {
            text: L10n.isChinese ? "屏幕共享画质模式" : "Screen Sharing Quality"
            font.pixelSize: 12
            color: Palette.text
        }
        Item { Layout.fillWidth: true }
        Segmented {
            objectName: "qualityPicker"
            Layout.fillWidth: false
            Layout.preferredWidth: 260
            Layout.maximumWidth: 260
            titles: L10n.isChinese ? ["自适应画质（推荐）", "原画质"]
                                   : ["Adaptive (Recommended)", "Full Quality"]
            current: card.tabs.qualityIndex
            Accessible.name: L10n.isChinese ? "屏幕共享画质模式" : "Screen Sharing Quality"
            onChosen: index => card.tabs.setQuality(index)
        }
    }
    CheckBox {
        objectName: "launchAtLoginToggle"
        Layout.fillWidth: true
        font.pixelSize: 12
        text: L10n.isChinese ? "开机自动启动到菜单栏" : "Launch Quorix at login (menu bar)"
        checked: card.tabs.launchAtLogin
        Accessible.name: text
        onToggled: card.tabs.setLaunchAtLogin(checked)
    }
}
