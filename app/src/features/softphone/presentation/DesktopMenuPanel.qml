import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme

// The look of the sidebar's menus: a raised, bordered panel 8 px away from its trigger. It
// toggles on its trigger (a press on the trigger does not close it first) and closes on Escape
// or a press elsewhere. `above` opens it over the trigger (the settings entry sits at the
// window's bottom).
Controls.Popup {
    id: panel

    property Item trigger
    property bool above: false
    property Item initialFocus

    parent: trigger
    x: 0
    y: above ? -height - 8 : (trigger ? trigger.height + 8 : 0)
    padding: 6
    focus: true
    modal: false
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent

    onOpened: if (initialFocus) initialFocus.forceActiveFocus(Qt.PopupFocusReason)
    onClosed: if (trigger) trigger.forceActiveFocus(Qt.PopupFocusReason)

    background: Rectangle {
        objectName: "menuPanelBackground"
        radius: 12
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border
        border.width: 1
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.leftMargin: -2
            anchors.rightMargin: -2
            anchors.bottomMargin: -6
            radius: 14
            color: Qt.rgba(0, 0, 0, SpTheme.dark ? 0.35 : 0.08)
        }
    }
}
