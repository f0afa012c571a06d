import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The idle pad's row: an empty key-wide space, the call button under the middle column, and the
// backspace button. Tooltips and enabled states are the model's.
Item {
    id: row

    property real diameter: 67
    property string text
    property string callLabel
    property bool noSession: true
    property bool canStartCall: false
    property var rules: null
    signal backspace()
    signal dial()

    readonly property var call: rules ? rules.idleCall(callLabel, canStartCall) : ({})
    readonly property var erase: rules ? rules.idleBackspace(text, noSession) : ({})

    objectName: "idle-dial-actions"
    implicitWidth: 3 * diameter + 28
    implicitHeight: diameter

    SpRoundIconButton {
        id: callButton
        objectName: "dial-call-button"
        x: row.diameter + 14
        size: row.diameter
        icon: "phone"
        label: row.call.tooltip || ""
        action: row.call.enabled === true ? function() { row.dial() } : null
        background: enabledAction ? SpTheme.colors.success : SpTheme.colors.surfaceAlt
        foreground: enabledAction ? "white" : SpTheme.colors.textMuted
    }
    Item {
        x: 2 * (row.diameter + 14)
        width: row.diameter
        height: row.diameter

        SpRoundIconButton {
            id: backspaceButton
            objectName: "dial-backspace-button"
            anchors.centerIn: parent
            size: Math.round(row.diameter * 0.66)
            icon: "delete"
            label: row.erase.tooltip || "Backspace"
            action: row.erase.enabled === true ? function() { row.backspace() } : null
            background: "transparent"
            // Greyed exactly while it does nothing, as it is announced.
            foreground: enabledAction ? SpTheme.colors.textSecondary : SpTheme.colors.textMuted
            opacity: enabledAction ? 1 : 0.5
        }
    }
}
