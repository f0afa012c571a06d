import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// An in-call action of the floating call card: a 48-pixel round button (textPrimary with a
// canvas icon when active, else surfaceAlt with a textPrimary icon) over its label, in a column
// that takes its share of the row. Without an action it keeps its colours and ignores presses.
//
//   LabeledAction { label: "Mute"; icon: "mic"; action: () => calls.toggleMute() }
Item {
    id: labeled

    property string label
    property string icon
    property var action: null
    property bool active: false
    property string tooltip
    readonly property bool actionable: typeof action === "function"
    readonly property alias button: button

    implicitWidth: 64
    implicitHeight: button.height + 6 + caption.implicitHeight

    SpRoundIconButton {
        id: button
        objectName: labeled.objectName.length > 0 ? labeled.objectName + "-button" : ""
        anchors.horizontalCenter: parent.horizontalCenter
        size: 48
        icon: labeled.icon
        label: labeled.tooltip.length > 0 ? labeled.tooltip : labeled.label
        action: labeled.actionable ? labeled.action : null
        background: labeled.active ? SpTheme.colors.textPrimary : SpTheme.colors.surfaceAlt
        foreground: labeled.active ? SpTheme.colors.canvas : SpTheme.colors.textPrimary
    }
    SpText {
        id: caption
        objectName: "labeledActionLabel"
        anchors.top: button.bottom
        anchors.topMargin: 6
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: labeled.label
        color: SpTheme.colors.textSecondary
        font: SpTheme.font(11.5, 600)
        Accessible.ignored: true
    }
}
