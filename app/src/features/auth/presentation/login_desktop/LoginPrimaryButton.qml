import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The form's primary button: 52 high, filling the width, on the accent colour. While its own
// operation runs it shows a small white progress ring and the progress label. Enter, Return and
// Space press it when it has the focus; disabled, it is dimmed and ignores presses.
FocusScope {
    id: button

    property string text
    property bool inProgress: false
    signal clicked()

    implicitWidth: 480
    implicitHeight: 52
    height: 52
    activeFocusOnTab: enabled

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
        radius: 12
        color: SpTheme.colors.accentStrong
        opacity: button.enabled || button.inProgress ? 1 : 0.5
        border.width: button.activeFocus ? 2 : 0
        border.color: SpTheme.colors.textPrimary

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: touch.pressed ? 0.16 : (hover.hovered && button.enabled ? 0.08 : 0)
        }
    }

    Row {
        anchors.centerIn: parent
        spacing: 10

        LoginRing {
            objectName: button.objectName + "-ring"
            anchors.verticalCenter: parent.verticalCenter
            visible: button.inProgress
            color: "white"
            size: 18
        }
        Text {
            objectName: button.objectName + "-label"
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textFormat: Text.PlainText
            color: SpTheme.colors.onAccent
            font: SpTheme.interFont(15, 600)
        }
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
