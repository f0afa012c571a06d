import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A compact text button: an optional glyph and a label in `color` (the strong accent by
// default), 28 px high. Enter, Return and Space press it once it has the focus; a disabled one is
// dimmed and ignores presses. The label is plain text.
FocusScope {
    id: button

    property string text
    property string icon
    property color color: SpTheme.colors.accentStrong
    signal clicked()

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 28
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.45

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (button.enabled) button.clicked()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: button.color
        opacity: touch.pressed ? 0.16 : (touch.containsMouse && button.enabled ? 0.08 : 0)
        border.width: button.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        SpIcon {
            visible: button.icon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            size: 14
            name: button.icon
            color: button.color
        }
        SpText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            color: button.color
            font: SpTheme.font(12, 700)
        }
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
