import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A centred text button in the accent colour ("Forgot password?", "Back to sign in").
FocusScope {
    id: button

    property string text
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 36
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.5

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
        color: SpTheme.colors.accentStrong
        opacity: touch.pressed ? 0.14 : (hover.hovered && button.enabled ? 0.07 : 0)
    }
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: button.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent
    }
    Text {
        id: label
        objectName: button.objectName + "-label"
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        color: SpTheme.colors.accentStrong
        font: SpTheme.interFont(13.5, 600)
    }

    HoverHandler { id: hover }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            button.forceActiveFocus()
            button.clicked()
        }
    }
}
