import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A small circular action of the contact card: a circle of 26 in the background colour with the
// icon at 14 and the label as tooltip. A tap calls `action`; without one it does nothing.
Item {
    id: mini

    property string icon
    property string label
    property color iconColor
    property color backgroundColor: "transparent"
    property var action: null
    readonly property bool enabledAction: typeof action === "function"

    implicitWidth: 26
    implicitHeight: 26

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (enabledAction) action()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mini.backgroundColor
        Behavior on color { ColorAnimation { duration: 140 } }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: SpTheme.colors.textPrimary
        opacity: touch.pressed ? 0.10 : 0
    }
    SpIcon {
        anchors.centerIn: parent
        name: mini.icon
        size: 14
        width: 14
        height: 14
        color: mini.iconColor
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: mini.enabledAction
        cursorShape: mini.enabledAction ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: mini.action()
    }
    HoverHandler { id: hover }
    SpToolTip {
        text: mini.label
        visible: hover.hovered
    }
}
