import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A labelled button in one of three looks: "filled" (accent background), "outlined" (a border in
// the theme's strong border colour) and "text" (no frame); `danger` turns its colour to the
// theme's danger colour. An optional glyph of the icon set stands before the label. Enter, Return
// and Space press it when it has the focus; a disabled button is dimmed and ignores presses.
FocusScope {
    id: button

    property string text
    property string icon
    property string variant: "outlined"
    property bool danger: false
    signal clicked()

    // The colour of the label (and of a filled face); a bar of its own colour sets one that reads
    // on it.
    property color tone: danger ? SpTheme.colors.danger : SpTheme.colors.accentStrong
    readonly property color foreground: variant === "filled" ? SpTheme.colors.onAccent : tone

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
        id: face
        objectName: "buttonFace"
        anchors.fill: parent
        radius: 10
        color: button.variant === "filled" ? button.tone : "transparent"
        border.width: button.variant === "outlined" ? 1 : (button.activeFocus ? 2 : 0)
        border.color: button.activeFocus ? SpTheme.colors.accent : SpTheme.colors.borderStrong

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.tone
            opacity: touch.pressed ? 0.16 : (hover.hovered && button.enabled ? 0.08 : 0)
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
