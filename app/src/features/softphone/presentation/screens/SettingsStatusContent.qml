import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The body of the settings screen's "Your status" card: "Available" and "Do not disturb". A tap
// sends the choice, the selected one again too; the mark follows the stored session.
Column {
    property Item screen

    readonly property SettingsScreenActions actions:
        screen ? SettingsCards.actionsOf(screen.state) : null

    width: parent ? parent.width : implicitWidth
    spacing: 0

    SettingsStatusRow {
        objectName: "settings-status-available"
        label: "Available"
        dotColor: SpTheme.colors.success
        selected: actions ? !actions.dndEnabled : true
        divider: true
        onTapped: if (actions) actions.setDnd(false)
    }
    SettingsStatusRow {
        objectName: "settings-status-dnd"
        label: "Do not disturb"
        dotColor: SpTheme.colors.danger
        selected: actions ? actions.dndEnabled : false
        onTapped: if (actions) actions.setDnd(true)
    }
}
