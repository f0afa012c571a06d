import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A labelled round control of the conference panel: a 72-pixel column with the round button
// (56 pixels with the danger look, 44 otherwise) and the label below it, which is also the
// button's tooltip. Without an action it is disabled: its icon turns muted and presses do nothing.
//
//   ConferenceControl { label: "Mute"; icon: "mic"; action: () => calls.toggleMute() }
Item {
    id: control

    property string label
    property string icon
    property var action: null
    property bool active: false
    property bool danger: false
    readonly property bool actionable: typeof action === "function"
    readonly property alias button: button

    implicitWidth: 72
    implicitHeight: button.height + 6 + caption.implicitHeight
    width: 72

    SpRoundIconButton {
        id: button
        objectName: control.objectName.length > 0 ? control.objectName + "-button" : ""
        anchors.horizontalCenter: parent.horizontalCenter
        size: control.danger ? 56 : 44
        icon: control.icon
        label: control.label
        action: control.actionable ? control.action : null
        background: control.danger ? SpTheme.colors.danger
                  : control.active ? SpTheme.colors.textPrimary
                  : SpTheme.colors.surfaceAlt
        foreground: !control.actionable ? SpTheme.colors.textMuted
                  : control.danger ? "white"
                  : control.active ? SpTheme.colors.canvas
                  : SpTheme.colors.textSecondary
    }
    SpText {
        id: caption
        objectName: "conferenceControlLabel"
        anchors.top: button.bottom
        anchors.topMargin: 6
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: control.label
        color: SpTheme.colors.textSecondary
        font: SpTheme.font(11.5, 600)
        Accessible.ignored: true
    }
}
