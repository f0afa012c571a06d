import QtQuick
import Quillmarsh.Theme

// A compact text button of the queue pill: as wide as its label, dimmed text while disabled, one
// node for assistive technology, marked selected when `selected`.
Rectangle {
    id: button

    property string label
    property color foreground: SpTheme.colors.textPrimary
    property color background: "transparent"
    property bool selected: false
    signal pressed()

    implicitWidth: text.implicitWidth + 20
    implicitHeight: 26
    radius: 13
    color: background
    border.width: activeFocus ? 1 : 0
    border.color: SpTheme.colors.accent
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: if (button.enabled) button.pressed()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (button.enabled)
                button.pressed()
        }
    }

    SpText {
        id: text
        anchors.centerIn: parent
        text: button.label
        color: button.foreground
        opacity: button.enabled ? 1 : 0.45
        font: SpTheme.font(12, 700, 0)
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.pressed()
    }
}
