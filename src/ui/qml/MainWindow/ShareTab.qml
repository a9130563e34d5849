// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Sharing this machine: what a host needs, the virtual display and keep-awake, and the form
// that turns sharing on, binds the host tunnel or turns sharing off.
Item {
    id: tab

    required property var main
    required property var tabs
    // The log and credential rows' sheets belong to the frame.
    signal showHostLogs()
    signal editHostCredentials()

    property bool isRegistering: false
    property string message: ""
    property bool isError: false

    Component.onCompleted: {
        slugField.text = tabs.hostSlug
        nameField.text = tabs.hostName
        sshField.text = tabs.hostSshUser
        tabs.recheck()
    }

    Connections {
        target: tab.tabs
        function onBindFinished(isError, message) {
            tab.isError = isError
            tab.message = message
            tab.isRegistering = false
        }
    }

    readonly property bool formReady: tabs.formReady(slugField.text, isRegistering)

    ScrollView {
        id: scroll
        objectName: "shareScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            x: 16
            width: scroll.availableWidth - 32
            spacing: 16

            Item { Layout.preferredHeight: 0 }

            TabCard {
                objectName: "hostChecklist"
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "本机被控状态" : "Host Status"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                    }
                    Item { Layout.fillWidth: true }
                    SymbolButton {
                        objectName: "recheckButton"
                        label: L10n.isChinese ? "刷新检测" : "Recheck"
                        onClicked: tab.tabs.recheck()
                    }
                }
                Repeater {
                    model: tab.tabs.hostRows
                    HostCheckRow {
                        required property var modelData
                        required property int index
                        objectName: "hostRow" + index
                        Layout.fillWidth: true
                        item: modelData
                        onTriggered: {
                            if (modelData.action === 2) {
                                tab.showHostLogs()
                            } else if (modelData.action === 5) {
                                tab.editHostCredentials()
                            } else {
                                const line = tab.tabs.runCheckAction(index)
                                if (line.length > 0) {
                                    tab.isError = true
                                    tab.message = line
                                }
                            }
                        }
                    }
                }
            }

            TabCard {
                objectName: "virtualDisplayCard"
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "无显示器虚拟屏" : "Virtual Display (Headless Mac)"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                    }
                    Item { Layout.fillWidth: true }
                    BadgePill {
                        visible: tab.tabs.virtualDisplayActive
                        text: L10n.isChinese ? "已启用" : "Active"
                        color: Palette.named("green")
                    }
                }
                CheckBox {
                    objectName: "virtualDisplayToggle"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    text: L10n.isChinese ? "启用 Quorix 虚拟显示器（随软件启动自动生效）"
                                         : "Create Quorix Virtual Display (auto-enable on launch)"
                    checked: tab.tabs.virtualDisplayEnabled
                    enabled: tab.tabs.virtualDisplaySupported
                    Accessible.name: text
                    onToggled: tab.tabs.setVirtualDisplay(checked)
                }
                RowLayout {
                    visible: tab.tabs.virtualDisplayEnabled
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "分辨率" : "Resolution"
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                    Item { Layout.fillWidth: true }
                    ComboBox {
                        objectName: "presetPicker"
                        Layout.preferredWidth: 240
                        font.pixelSize: 12
                        model: tab.tabs.presetTitles
                        currentIndex: tab.tabs.presetIndex
                        Accessible.name: L10n.isChinese ? "分辨率" : "Resolution"
                        onActivated: index => tab.tabs.choosePreset(index)
                    }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    font.pixelSize: 10
                    color: Palette.secondary
                    text: L10n.isChinese
                          ? "虚拟屏本身不增加额外码率；选 1080p 或 1600×900 在低码率下最清晰跟手，可随时关闭。"
                          : "Virtual display itself adds zero bitrate overhead. Choosing 1080p or 1600×900 gives the fastest response over cross-border networks."
                }
                Divider { Layout.fillWidth: true }
                RowLayout {
                    Layout.fillWidth: true
                    CheckBox {
                        objectName: "keepAwakeToggle"
                        Layout.fillWidth: true
                        font.pixelSize: 12
                        text: L10n.isChinese ? "防自动息屏与自动锁屏（推荐无显示器 Mac 开启）"
                                             : "Prevent auto-sleep & auto-lock while sharing (recommended for headless Mac)"
                        checked: tab.tabs.preventSleep
                        Accessible.name: text
                        onToggled: tab.tabs.setPreventSleep(checked)
                    }
                    BadgePill {
                        visible: tab.tabs.sleepAssertionActive
                        text: L10n.isChinese ? "已防锁屏" : "Awake"
                        color: Palette.named("green")
                    }
                }
            }

            TabCard {
                objectName: "sharingCard"
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "开启本机被控共享" : "Share This Mac"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                    }
                    Item { Layout.fillWidth: true }
                    BadgePill {
                        objectName: "sharingOnBadge"
                        visible: tab.tabs.hostEnabled
                        text: L10n.isChinese ? "共享已开启" : "Sharing On"
                        color: Palette.named("green")
                    }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11
                    color: Palette.secondary
                    text: L10n.isChinese
                          ? "无需域名即可立即通过局域网、外置 Mesh / Tailscale 或内置 EasyTier P2P 被其他设备连接；如已配置 Cloudflare 控制中心，也可顺手绑定 443 隧道解锁 iPhone 网页端与救砖。"
                          : "Works immediately over LAN, external Mesh/Tailscale, and Built-in EasyTier P2P — no domain required. Optionally bind a Cloudflare 443 tunnel below for iPhone Safari & fallback recovery."
                }
                GridLayout {
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 8
                    Text {
                        text: L10n.isChinese ? "机器标识 (slug)" : "Machine ID (slug)"
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                    TextField {
                        id: slugField
                        objectName: "slugField"
                        Layout.fillWidth: true
                        font.pixelSize: 12
                        placeholderText: L10n.isChinese ? "如 studio / mac-mini / office"
                                                        : "e.g. studio, mac-mini, office"
                        Accessible.name: L10n.isChinese ? "机器标识 (slug)" : "Machine ID (slug)"
                    }
                    Text {
                        text: L10n.isChinese ? "显示名称" : "Display Name"
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                    TextField {
                        id: nameField
                        objectName: "nameField"
                        Layout.fillWidth: true
                        font.pixelSize: 12
                        placeholderText: L10n.isChinese ? "如 办公室 Mac mini" : "e.g. Studio Mac"
                        Accessible.name: L10n.isChinese ? "显示名称" : "Display Name"
                    }
                    Text {
                        text: L10n.isChinese ? "SSH 用户名" : "SSH Username"
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                    TextField {
                        id: sshField
                        objectName: "sshUserField"
                        Layout.fillWidth: true
                        font.pixelSize: 12
                        placeholderText: tab.main.loginName
                        Accessible.name: L10n.isChinese ? "SSH 用户名" : "SSH Username"
                    }
                    Text {
                        text: L10n.isChinese ? "当前内网 IP" : "Local LAN IP"
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                    Text {
                        objectName: "lanIpText"
                        Layout.fillWidth: true
                        text: tab.tabs.lanIpText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        font.family: "monospace"
                        color: Palette.text
                    }
                }
                RowLayout {
                    spacing: 10
                    SymbolButton {
                        objectName: "sharingButton"
                        prominent: true
                        symbol: "bolt.horizontal.circle.fill"
                        label: tab.tabs.sharingTitle
                        enabled: tab.formReady
                        onClicked: {
                            tab.message = ""
                            tab.isError = false
                            const result = tab.tabs.enableSharing(slugField.text, nameField.text,
                                                                  sshField.text)
                            tab.isError = result.isError
                            tab.message = result.message
                        }
                    }
                    SymbolButton {
                        objectName: "bindButton"
                        visible: tab.tabs.hasCloudControlPlane
                        symbol: tab.isRegistering ? "" : "icloud.and.arrow.up"
                        label: tab.isRegistering ? "" : tab.tabs.bindTitle
                        enabled: tab.formReady
                        implicitWidth: tab.isRegistering ? 40 : implicitContentWidth + leftPadding
                                                                + rightPadding
                        BusyIndicator {
                            visible: tab.isRegistering
                            running: visible
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                        }
                        onClicked: {
                            tab.isRegistering = true
                            tab.message = ""
                            tab.isError = false
                            tab.tabs.bindTunnel(slugField.text, nameField.text, sshField.text)
                        }
                    }
                    SymbolButton {
                        objectName: "stopButton"
                        visible: tab.tabs.hostEnabled
                        destructive: true
                        label: L10n.isChinese ? "停止本机共享" : "Stop Sharing"
                        onClicked: {
                            tab.message = tab.tabs.stopSharing()
                            tab.isError = false
                        }
                    }
                }
                RowLayout {
                    objectName: "cloudHint"
                    visible: !tab.tabs.hasCloudControlPlane
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        text: Icons.glyph("cloud")
                        font.family: Icons.fontFamily
                        font.pixelSize: 12
                        color: Palette.secondary
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        font.pixelSize: 10
                        color: Palette.secondary
                        text: L10n.isChinese
                              ? "想解锁 iPhone 网页端或 443 保底通道？可随时在设置中绑定自己的 Cloudflare 域名。"
                              : "Want iPhone Safari 60fps access or 443 fallback? Configure your own Cloudflare domain anytime."
                    }
                    Text {
                        objectName: "configureCloudLink"
                        text: L10n.isChinese ? "去配置" : "Configure Cloud"
                        font.pixelSize: 10
                        color: Palette.accent
                        Accessible.role: Accessible.Link
                        Accessible.name: text
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: tab.tabs.openSetup()
                        }
                    }
                }
                Text {
                    objectName: "shareMessage"
                    visible: tab.message.length > 0
                    Layout.fillWidth: true
                    text: tab.message
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11
                    color: tab.isError ? Palette.named("red") : Palette.named("green")
                }
            }

            Item { Layout.preferredHeight: 0 }
        }
    }
}
