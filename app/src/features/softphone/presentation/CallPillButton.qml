import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A pill-shaped button of the call cards: the icon before the label in the given colours, fully
// rounded ends, at least 36 pixels high; only the button itself takes presses. Enter, Return and
// Space press it when it has the focus; without an action it is dimmed and ignores presses.
//
//   CallPillButton { label: "Answer"; icon: "phone"; background: SpTheme.colors.success
//                    foreground: "white"; action: () => calls.answer() }
FocusScope {
    id: button

    property string label
    property string icon
    property color background: SpTheme.colors.surfaceAlt
    property color foreground: SpTheme.colors.textPrimary
    property var action: null
    readonly property bool actionable: typeof action === "function"

    implicitWidth: row.implicitWidth + 36
    implicitHeight: Math.max(36, row.implicitHeight + 16)
    height: Math.max(36, implicitHeight)
    activeFocusOnTab: actionable
    opacity: actionable ? 1 : 0.5

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.press()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            button.press()
        }
    }
    function press() {
        if (button.actionable) button.action()
    }

    Rectangle {
        objectName: "pillFace"
        anchors.fill: parent
        radius: height / 2
        color: button.background
        border.width: button.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.foreground
            opacity: touch.pressed ? 0.16 : (touch.containsMouse && button.actionable ? 0.08 : 0)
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
            objectName: "pillLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            color: button.foreground
            font: SpTheme.font(13, 700)
            elide: Text.ElideNone
            Accessible.ignored: true
        }
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: button.actionable
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            button.forceActiveFocus()
            button.press()
        }
    }
}
