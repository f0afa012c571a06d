import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens
import Quillmarsh.ProfilePhoto

// The settings section of the signed-in window. A vertical scroll (24 px free at the bottom)
// holds, centred and at most 1100 px wide, the left column (Profile photo, Appearance, Your
// status) and the right column (Calling, Audio, Support) side by side from 800 px on and one
// above the other below, then the Troubleshooting card and the version footer; the toast floats
// at the lower right. Its state (pickers, toast, version, appearance, errors) is
// SettingsScreenState.
//
// The Your status, Calling, Audio and Support cards hold SettingsStatusContent,
// SettingsCallingContent, SettingsAudioContent and SettingsSupportContent: each is given this
// screen as `screen` and builds its rows from the blocks beside it.
Item {
    id: root

    // The SessionController, and the main window's snack bar host.
    property QtObject controller
    property var snackBars: null
    readonly property alias state: state
    readonly property alias scroll: scroll

    readonly property real contentWidth: Math.max(0, Math.min(width, 1100))
    readonly property bool twoColumns: contentWidth >= 800
    readonly property real columnWidth: twoColumns ? (contentWidth - 16) / 2 : contentWidth

    function _togglePicker(picker) { state.togglePicker(picker) }
    function _showToast(message) { state.showToast(message) }
    // A text as it is; an Error's message; anything else as its own description.
    function _showError(error) {
        if (typeof error === "string") state.showErrorText(error)
        else if (error && error.message !== undefined) state.showErrorText(String(error.message))
        else state.showErrorText(String(error))
    }
    function _setAppearance(appearance) { state.setAppearance(appearance) }

    objectName: "settings"

    SettingsScreenState {
        id: state
        objectName: "settings-state"
        controller: root.controller
        snackBars: root.snackBars
    }

    Flickable {
        id: scroll
        objectName: "settings-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { objectName: "settings-scroll-bar" }

        Flow {
            id: content
            objectName: "settings-content"
            x: Math.round((scroll.width - width) / 2)
            width: root.contentWidth
            spacing: 16

            Column {
                id: leftColumn
                objectName: "settings-left-column"
                width: root.columnWidth
                spacing: 16

                SettingsCard {
                    objectName: "settings-card-profile-photo"
                    width: parent.width
                    title: "Profile photo"
                    icon: "account-circle"
                    ProfilePhotoSettings {
                        objectName: "settings-profile-photo"
                        width: parent.width
                        controller: state.avatarController
                        initials: state.initials
                    }
                }
                SettingsCard {
                    objectName: "settings-card-appearance"
                    width: parent.width
                    title: "Appearance"
                    icon: "palette"
                    AppearanceSelector {
                        current: state.appearance
                        onChange: (appearance) => root._setAppearance(appearance)
                    }
                }
                SettingsCard {
                    objectName: "settings-card-your-status"
                    width: parent.width
                    title: "Your status"
                    SettingsStatusContent { screen: root }
                }
            }

            Column {
                id: rightColumn
                objectName: "settings-right-column"
                width: root.columnWidth
                spacing: 16

                SettingsCard {
                    objectName: "settings-card-calling"
                    width: parent.width
                    title: "Calling"
                    SettingsCallingContent { screen: root }
                }
                SettingsCard {
                    objectName: "settings-card-audio"
                    width: parent.width
                    title: "Audio"
                    SettingsAudioContent { screen: root }
                }
                SettingsCard {
                    objectName: "settings-card-support"
                    width: parent.width
                    title: "Support"
                    SettingsSupportContent { screen: root }
                }
            }

            SettingsCard {
                objectName: "settings-card-troubleshooting"
                width: root.contentWidth
                title: "Troubleshooting"
                icon: "bug-report"
                TroubleshootingSettings { controller: root.controller }
            }

            SpText {
                objectName: "settings-footer"
                width: root.contentWidth
                horizontalAlignment: Text.AlignHCenter
                text: state.footer
                font: SpTheme.interFont(12, 400)
                color: SpTheme.colors.textSecondary
            }
        }
    }

    // A control reached by the keyboard is scrolled into view.
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const item = root.Window.window ? root.Window.window.activeFocusItem : null
            let inside = false
            for (let up = item; up && !inside; up = up.parent) inside = up === content
            if (!inside) return
            const top = content.mapFromItem(item, 0, 0).y
            const bottom = top + item.height
            if (top < scroll.contentY) scroll.contentY = Math.max(0, top - 16)
            else if (bottom > scroll.contentY + scroll.height)
                scroll.contentY = Math.min(scroll.contentHeight - scroll.height, bottom - scroll.height + 16)
        }
    }

    SettingsToast {
        objectName: "settings-toast"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 16
        message: state.toast
    }
}
