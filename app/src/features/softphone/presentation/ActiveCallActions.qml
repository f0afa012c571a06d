import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The in-call buttons below the keys: mute, hold, transfer and add call (those two only while no
// three-way conference runs) in a centred row, and End to the right of it in a short window or
// centred below it otherwise. Each pops in once when the row is made; the buttons are declared
// once so that a change of the call only restyles them.
Item {
    id: actions

    property var model: null
    property bool shortWindow: false
    readonly property var buttons: model ? model.actions : []

    function button(id) {
        for (let i = 0; i < buttons.length; ++i)
            if (buttons[i].id === id) return buttons[i]
        return null
    }

    objectName: "active-call-actions"
    implicitHeight: shortWindow ? 56 : 44 + 14 + 56

    component Toggle: AnimatedActionButton {
        id: toggle
        property string buttonId
        readonly property var data: actions.button(buttonId)
        visible: data !== null
        rules: actions.model
        delay: data ? data.delay : -1
        width: 44
        height: 44

        SpRoundIconButton {
            objectName: "call-action-" + toggle.buttonId
            size: 44
            icon: toggle.data ? toggle.data.icon : ""
            label: toggle.data ? toggle.data.tooltip : ""
            action: toggle.data !== null && toggle.data.enabled
                ? function() { actions.model.trigger(toggle.buttonId) } : null
            background: toggle.data && toggle.data.inverted ? SpTheme.colors.textPrimary
                                                            : SpTheme.colors.surfaceAlt
            foreground: toggle.data && toggle.data.inverted ? SpTheme.colors.canvas
                                                            : SpTheme.colors.textSecondary
            opacity: enabledAction ? 1 : 0.5
        }
    }

    Row {
        id: row
        objectName: "active-call-toggles"
        x: actions.shortWindow ? Math.round((actions.width - width - 14 - 56) / 2)
                               : Math.round((actions.width - width) / 2)
        y: actions.shortWindow ? 6 : 0
        spacing: 12

        Toggle { buttonId: "mute" }
        Toggle { buttonId: "hold" }
        Toggle { buttonId: "transfer" }
        Toggle { buttonId: "add" }
    }
    AnimatedActionButton {
        id: end
        x: actions.shortWindow ? row.x + row.width + 14 : Math.round((actions.width - 56) / 2)
        y: actions.shortWindow ? 0 : 44 + 14
        rules: actions.model
        delay: 120
        width: 56
        height: 56

        SpRoundIconButton {
            objectName: "call-action-end"
            size: 56
            icon: "phone-off"
            label: actions.button("end") ? actions.button("end").tooltip : "End call"
            action: function() { actions.model.trigger("end") }
            background: SpTheme.colors.danger
            foreground: "white"
        }
    }
}
