import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The body of the settings screen's "Calling" card: the softphone device and the outbound
// caller ID. Choosing a device registered on another computer first asks, in a dialog that only
// its buttons and Escape close, whether to take it over here.
Column {
    id: calling

    property Item screen

    readonly property SettingsScreenActions actions:
        screen ? SettingsCards.actionsOf(screen.state) : null

    width: parent ? parent.width : implicitWidth
    spacing: 0

    ExpandablePickerRow {
        objectName: "settings-picker-device"
        label: "Softphone device"
        emptyText: "No enabled softphone devices found"
        options: actions ? actions.deviceOptions : []
        // No device selected: a key no device has, so no tile is marked.
        selectedKey: actions && actions.deviceSelectedKey !== null
                     && actions.deviceSelectedKey !== undefined ? actions.deviceSelectedKey : ""
        expanded: screen && screen.state.openPicker === SettingsPicker.Device
        busy: screen && screen.state.savingPicker === SettingsPicker.Device
        onToggle: screen._togglePicker(SettingsPicker.Device)
        onSelect: (option) => actions.choose(SettingsPicker.Device, option.key)
    }
    ExpandablePickerRow {
        objectName: "settings-picker-caller-id"
        label: "Outbound caller ID"
        emptyText: "No options available"
        options: actions ? actions.callerIdOptions : []
        selectedKey: actions ? actions.callerIdSelectedKey : ""
        rowCap: 3
        last: true
        expanded: screen && screen.state.openPicker === SettingsPicker.CallerId
        busy: screen && screen.state.savingPicker === SettingsPicker.CallerId
        onToggle: screen._togglePicker(SettingsPicker.CallerId)
        onSelect: (option) => actions.choose(SettingsPicker.CallerId, option.key)
    }

    // The dialog follows the actions' question; closing it any other way answers "Cancel".
    Connections {
        target: calling.actions
        function onTakeoverChanged() {
            if (calling.actions.confirmingTakeover && !takeover.visible) takeover.open()
            else if (!calling.actions.confirmingTakeover && takeover.visible) takeover.close()
        }
    }

    Dialog {
        id: takeover
        objectName: "settings-takeover-dialog"
        parent: calling.Window.window ? calling.Window.window.contentItem : calling
        anchors.centerIn: parent
        width: Math.min(420, parent ? parent.width - 48 : 420)
        modal: true
        // A tap outside does not close it; Escape counts as "Cancel".
        closePolicy: Popup.CloseOnEscape
        title: actions ? actions.takeoverTitle : ""
        padding: 24
        onAboutToShow: useHere.forceActiveFocus()
        // Escape rejects the dialog: the same as "Cancel".
        onRejected: if (calling.actions && calling.actions.confirmingTakeover) calling.actions.answerTakeover(false)

        background: Rectangle {
            radius: 16
            color: SpTheme.colors.surface
            border.width: 1
            border.color: SpTheme.colors.border
        }
        header: SpText {
            objectName: "settings-takeover-title"
            padding: 24
            bottomPadding: 0
            text: takeover.title
            font: SpTheme.interFont(17, 700)
            color: SpTheme.colors.textPrimary
            wrapMode: Text.WordWrap
            // The theme's texts are one line by default: a dialog's sentence wraps whole.
            maximumLineCount: 8
            elide: Text.ElideNone
        }
        contentItem: SpText {
            objectName: "settings-takeover-text"
            text: "This softphone is registered on another computer. Continuing may move incoming calls to this app."
            font: SpTheme.interFont(13.5, 400)
            color: SpTheme.colors.textSecondary
            wrapMode: Text.WordWrap
            // The theme's texts are one line by default: a dialog's sentence wraps whole.
            maximumLineCount: 8
            elide: Text.ElideNone
        }
        footer: Item {
            implicitHeight: buttons.implicitHeight + 24
            RowLayout {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 24
                anchors.top: parent.top
                spacing: 8
                SpButton {
                    objectName: "settings-takeover-cancel"
                    text: "Cancel"
                    variant: "text"
                    onClicked: actions.answerTakeover(false)
                }
                SpButton {
                    id: useHere
                    objectName: "settings-takeover-use-here"
                    text: "Use here"
                    variant: "filled"
                    onClicked: actions.answerTakeover(true)
                }
            }
        }
    }
}
