import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The shared round icon button, with the keyboard path the screens need: Return, Enter and
// Space press it once Tab has brought the focus to it, and a ring shows where the focus is.
SpRoundIconButton {
    id: button

    readonly property bool focused: Window.activeFocusItem !== null
                                    && Window.activeFocusItem.parent === button

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (button.enabledAction) button.action()
        }
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: SpTheme.colors.accent
        visible: button.focused
    }
}
