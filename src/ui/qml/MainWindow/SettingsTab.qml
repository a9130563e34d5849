// Quorix first: its Palette takes precedence over the QtQuick type of that name.
import Quorix
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings: the team passphrase and control centre, software updates, and the network card.
Item {
    id: tab

    required property var main
    required property var tabs

    // The last Save & Sync: its outcome (-1: none yet) and message.
    property int syncOutcome: -1
    property string statusText: ""
    property bool copiedHint: false
    property bool tokenSavedHint: false

    Component.onCompleted: {
        urlField.text = tabs.controlPlaneURL
        secretField.text = tabs.teamSecret
        network.peersInput = tabs.peersText
        network.meshIpInput = tabs.customMeshIp
        tokenField.text = tabs.savedToken()
    }

    Connections {
        target: tab.tabs
        function onSyncFinished(outcome, message) {
            tab.syncOutcome = outcome
            tab.statusText = message
        }
    }

    // Each press sets its own reset on the state's timers; none is cancelled. Only the tickets
    // of this showing of the tab end its hints.
    property var hintResets: ({})
    function resetLater(hint, done) {
        hintResets[tabs.scheduleHintReset(hint)] = done
    }
    Connections {
        target: tab.tabs
        function onHintDue(ticket) {
            const done = tab.hintResets[ticket]
            if (done) {
                delete tab.hintResets[ticket]
                done()
            }
        }
    }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            x: 16
            width: scroll.availableWidth - 32
            spacing: 16

            Item { Layout.preferredHeight: 0 }

            TabCard {
                objectName: "passphraseCard"
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "配对口令与云端控制中心（可选）"
                                             : "Passphrase & Cloud Center (Optional)"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                    }
                    Item { Layout.fillWidth: true }
                    SymbolButton {
                        objectName: "wizardButton"
                        label: L10n.isChinese ? "向导 / 自建 Cloudflare" : "Setup Wizard / Cloudflare"
                        onClicked: tab.tabs.openSetup()
                    }
                }
                TextField {
                    id: secretField
                    objectName: "secretField"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    placeholderText: L10n.isChinese ? "配对 / 团队口令（P2P 与局域网直连必需）"
                                                    : "Shared Passphrase (required for P2P & LAN)"
                    Accessible.name: placeholderText
                }
                TextField {
                    id: urlField
                    objectName: "urlField"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    placeholderText: L10n.isChinese
                                     ? "可选：Cloudflare 控制中心地址（纯 P2P 留空即可，如 https://quorix-center.example.workers.dev）"
                                     : "Optional Cloudflare Control Center URL (leave blank for pure P2P)"
                    Accessible.name: placeholderText
                }
                Text {
                    objectName: "plainHttpWarning"
                    visible: tab.tabs.sendsPassphraseInClear(urlField.text)
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: tab.tabs.plainHttpWarning
                    font.pixelSize: 11
                    color: Palette.named("orange")
                }
                RowLayout {
                    spacing: 10
                    SymbolButton {
                        objectName: "saveSyncButton"
                        prominent: true
                        label: L10n.isChinese ? "保存并同步" : "Save & Sync"
                        onClicked: tab.tabs.saveAndSync(urlField.text, secretField.text)
                    }
                    SymbolButton {
                        objectName: "copyLinkButton"
                        label: tab.tabs.copyLinkTitle(tab.copiedHint)
                        enabled: tab.tabs.canCopyLink
                        onClicked: {
                            tab.tabs.copyPairingLink()
                            tab.copiedHint = true
                            tab.resetLater(0, () => tab.copiedHint = false)
                        }
                    }
                }
                Text {
                    objectName: "syncStatus"
                    visible: tab.statusText.length > 0
                    Layout.fillWidth: true
                    text: tab.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11
                    // Worked out again at every change of the sync state.
                    color: Palette.named((tab.tabs.revision, tab.tabs.syncTint(tab.syncOutcome)))
                }
            }

            TabCard {
                objectName: "updatesCard"
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: L10n.isChinese ? "软件更新" : "Software Updates"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Palette.text
                    }
                    Item { Layout.fillWidth: true }
                    BadgePill {
                        objectName: "tokenBadge"
                        visible: tab.tabs.tokenLabel.length > 0
                        text: tab.tabs.tokenLabel
                        color: Palette.named(tab.tabs.tokenTint)
                    }
                    Text {
                        text: tab.tabs.versionLine
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: Palette.secondary
                    }
                }
                RowLayout {
                    spacing: 10
                    SymbolButton {
                        objectName: "installButton"
                        visible: tab.tabs.hasRelease
                        prominent: true
                        tint: Palette.named("green")
                        symbol: "arrow.down.circle.fill"
                        label: tab.tabs.installTitle
                        enabled: !tab.tabs.updaterBusy
                        onClicked: tab.tabs.installUpdate()
                    }
                    SymbolButton {
                        objectName: "checkUpdatesButton"
                        label: L10n.isChinese ? "检查更新" : "Check for Updates"
                        enabled: !tab.tabs.updaterBusy
                        onClicked: tab.tabs.checkForUpdates()
                    }
                    BusyIndicator {
                        visible: tab.tabs.updaterBusy
                        running: visible
                        implicitWidth: 18
                        implicitHeight: 18
                    }
                }
                Text {
                    objectName: "updaterStatus"
                    visible: tab.tabs.updaterStatus.length > 0
                    Layout.fillWidth: true
                    text: tab.tabs.updaterStatus
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11
                    color: Palette.named(tab.tabs.updaterStatusTint)
                }
                Disclosure {
                    id: tokenGroup
                    objectName: "tokenGroup"
                    Layout.fillWidth: true
                    title: L10n.isChinese ? "高级选项：私有 GitHub 仓库回退令牌"
                                          : "Advanced: Private GitHub Fallback Token"
                }
                ColumnLayout {
                    visible: tokenGroup.expanded
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            font.pixelSize: 10
                            color: Palette.secondary
                            text: L10n.isChinese ? "仅官方更新源未启用、且需从私有仓库更新时填写。"
                                                 : "Only needed when official CDN is unavailable and updating from a private repo."
                        }
                        Text {
                            text: L10n.isChinese ? "去创建" : "Create Token"
                            font.pixelSize: 10
                            color: Palette.accent
                            Accessible.role: Accessible.Link
                            Accessible.name: text
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: tab.tabs.openTokenPage()
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        TextField {
                            id: tokenField
                            objectName: "tokenField"
                            Layout.fillWidth: true
                            font.pixelSize: 12
                            echoMode: TextInput.Password
                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                            placeholderText: "github_pat_..."
                            Accessible.name: tokenGroup.title
                        }
                        SymbolButton {
                            objectName: "tokenSaveButton"
                            label: tab.tabs.tokenSaveTitle(tab.tokenSavedHint)
                            onClicked: {
                                tab.tabs.saveToken(tokenField.text)
                                tab.tokenSavedHint = true
                                tab.resetLater(1, () => tab.tokenSavedHint = false)
                            }
                        }
                    }
                }
            }

            NetworkSettingsCard {
                id: network
                tabs: tab.tabs
                onApplied: tab.resetLater(2, () => network.savedHint = false)
            }

            Item { Layout.preferredHeight: 0 }
        }
    }
}
