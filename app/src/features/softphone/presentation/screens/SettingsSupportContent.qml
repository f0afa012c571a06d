import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The body of the settings screen's "Support" card: the API connection, the softphone
// registration, the cached account data with its refresh, phone links, background calls and
// sign-out.
Column {
    id: support

    property Item screen

    readonly property SettingsScreenActions actions:
        screen ? SettingsCards.actionsOf(screen.state) : null

    function color(role) {
        const colors = SpTheme.colors
        return colors[role] !== undefined ? colors[role] : colors.textMuted
    }

    width: parent ? parent.width : implicitWidth
    spacing: 0

    SettingsRow {
        objectName: "settings-row-api"
        label: "API connection"
        valueText: actions ? actions.apiConnectionValue : ""
        valueColor: support.color(actions ? actions.apiConnectionColorRole : "textMuted")
        divider: true
    }
    SettingsRow {
        objectName: "settings-row-registration"
        label: "Softphone registration"
        valueText: actions ? actions.registrationValue : ""
        valueColor: support.color(actions ? actions.registrationColorRole : "textMuted")
        detailText: actions ? actions.sipError : ""
        divider: true
    }
    SettingsRow {
        objectName: "settings-row-cached-data"
        label: "Cached account data"
        detailText: actions ? actions.syncMessage : ""
        divider: true
        trailing: Component {
            Row {
                spacing: 2
                // While a refresh runs a 13 px ring stands before "Syncing" and the button rests.
                BusyIndicator {
                    objectName: "settings-refresh-ring"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: support.actions ? support.actions.syncing : false
                    running: visible
                    width: 13
                    height: 13
                    padding: 0
                }
                SpButton {
                    objectName: "settings-refresh"
                    anchors.verticalCenter: parent.verticalCenter
                    variant: "text"
                    text: support.actions && support.actions.syncing ? "Syncing" : "Refresh"
                    icon: support.actions && support.actions.syncing ? "" : "sync"
                    enabled: !(support.actions && support.actions.syncing)
                    onClicked: support.actions.refresh()
                }
            }
        }
    }
    SettingsRow {
        objectName: "settings-row-phone-links"
        label: "Click to call"
        detailText: "Use Quillmarsh for phone links. Calls start when you are signed in and connected."
        divider: true
        trailing: Component {
            PhoneLinkDefaultButton { snackBars: support.screen ? support.screen.snackBars : null }
        }
    }
    // Without a notification area the host ends the program when the window closes.
    WindowClosing {
        id: windowClosing
        window: support.Window.window
    }
    SettingsRow {
        objectName: "settings-row-background-calls"
        label: "Background calls"
        valueText: windowClosing.closeHides ? "Enabled" : "Off"
        detailText: windowClosing.closeHides
                    ? "Closing the window keeps the phone available. Use Quit to stop receiving calls."
                    : "This desktop has no notification area, so closing the window quits Quillmarsh and stops calls."
        divider: true
    }
    SettingsRow {
        objectName: "settings-row-sign-out"
        label: "Sign out"
        trailing: Component {
            SpButton {
                objectName: "settings-sign-out"
                text: "Sign out"
                variant: "text"
                onClicked: support.actions.signOut()
            }
        }
    }
}
