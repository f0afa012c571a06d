import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A circular icon button: a circle of `size` filled `background` (accentSoft by default, colour
// changes over 200 ms) with the icon at 0.46 × size in `foreground` (accentStrong by default) and
// the label as tooltip. A press calls `action`; without one it does not react and is announced as
// a disabled button (its look stays; callers grey the foreground where they want that).
Item {
    id: button

    property string icon
    property string label
    property var action: null
    property real size: 36
    property var background: undefined
    property var foreground: undefined
    readonly property bool enabledAction: typeof action === "function"

    implicitWidth: size
    implicitHeight: size

    Item {
        id: face
        objectName: "roundIconButtonFace"
        anchors.fill: parent
        enabled: button.enabledAction
        activeFocusOnTab: button.enabledAction

        Accessible.role: Accessible.Button
        Accessible.name: button.label
        Accessible.onPressAction: button.action()

        Rectangle {
            id: circle
            objectName: "roundIconButtonCircle"
            anchors.fill: parent
            radius: width / 2
            color: button.background !== undefined ? button.background : SpTheme.colors.accentSoft
            Behavior on color { ColorAnimation { duration: 200 } }

            SpIcon {
                anchors.centerIn: parent
                width: button.size * 0.46
                height: width
                size: width
                name: button.icon
                color: button.foreground !== undefined ? button.foreground : SpTheme.colors.accentStrong
            }
            // The press response: the circle darkens while pressed.
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: SpTheme.colors.textPrimary
                opacity: touch.pressed ? 0.10 : 0
            }
        }

        MouseArea {
            id: touch
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.action()
        }
    }

    // The tooltip also explains a disabled button.
    HoverHandler { id: hover }
    SpToolTip {
        text: button.label
        visible: hover.hovered && button.label.length > 0
    }
}
