import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// An outlined button in a soft fill of its own (the consult call's "End consult": onDangerSoft on
// dangerSoft with the danger colour's outline at 35 %). Enter, Return and Space press it when it
// has the focus; a disabled button is dimmed and ignores presses.
FocusScope {
    id: button

    property string text
    property string icon
    property color foreground: SpTheme.colors.onDangerSoft
    property color fill: SpTheme.colors.dangerSoft
    property color outline: Qt.rgba(SpTheme.colors.danger.r, SpTheme.colors.danger.g,
                                    SpTheme.colors.danger.b, 0.35)
    signal clicked()

    implicitWidth: row.implicitWidth + 32
    implicitHeight: 36
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.45

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            button.clicked()
        }
    }

    Rectangle {
        objectName: "buttonFace"
        anchors.fill: parent
        radius: 10
        color: button.fill
        border.width: button.activeFocus ? 2 : 1
        border.color: button.activeFocus ? SpTheme.colors.accent : button.outline

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.foreground
            opacity: touch.pressed ? 0.14 : (touch.containsMouse && button.enabled ? 0.06 : 0)
        }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8

        SpIcon {
            visible: button.icon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            size: 16
            name: button.icon
            color: button.foreground
        }
        SpText {
            anchors.verticalCenter: parent.verticalCenter
            textStyle: SpTheme.labelLarge
            color: button.foreground
            text: button.text
            Accessible.ignored: true
        }
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            button.forceActiveFocus()
            button.clicked()
        }
    }
}
