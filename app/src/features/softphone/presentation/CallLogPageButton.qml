import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One of the call log's page buttons: a chevron with its tooltip. Enter, Return and Space press
// it when it has the focus; a disabled one shows its icon at 35 % and ignores presses.
FocusScope {
    id: button

    property string icon
    property string label
    signal pressed()

    implicitWidth: 30
    implicitHeight: 30
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (button.enabled) button.pressed()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (button.enabled) button.pressed()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: touch.containsMouse && button.enabled ? SpTheme.colors.surfaceAlt : "transparent"
        border.width: button.activeFocus ? 2 : 1
        border.color: button.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
    }
    SpIcon {
        objectName: "pageButtonIcon"
        anchors.centerIn: parent
        width: 16
        height: 16
        size: 16
        name: button.icon
        color: SpTheme.colors.textPrimary
        opacity: button.enabled ? 1 : 0.35
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.pressed()
    }
    HoverHandler { id: hover }
    SpToolTip {
        text: button.label
        visible: hover.hovered
    }
}
