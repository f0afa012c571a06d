import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One caption button of the title bar: 46 × 44 with a 16-pixel glyph, filled on hover
// (surfaceStrong, or danger for the close button, whose glyph then turns white).
Item {
    id: button

    property string icon
    property string tooltip
    property bool closeButton: false
    property color iconColor: SpTheme.colors.textSecondary
    property color hoverColor: SpTheme.colors.surfaceStrong
    signal pressed()

    width: 46
    height: 44

    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    Accessible.onPressAction: button.pressed()

    Rectangle {
        anchors.fill: parent
        color: button.closeButton ? SpTheme.colors.danger : button.hoverColor
        opacity: touch.containsMouse ? (touch.pressed ? 0.8 : 1) : 0
        Behavior on opacity { NumberAnimation { duration: 90 } }
    }
    SpIcon {
        anchors.centerIn: parent
        name: button.icon
        size: 16
        width: 16
        height: 16
        color: button.closeButton && touch.containsMouse ? SpTheme.colorScheme.onError : button.iconColor
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.pressed()
    }
    SpToolTip {
        text: button.tooltip
        visible: touch.containsMouse
    }
}
