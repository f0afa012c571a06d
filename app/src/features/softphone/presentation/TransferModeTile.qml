import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One choice of transfer mode: an outlined box with the icon in a circle of its background, the
// title above the muted subtitle and a chevron at the end. The whole tile is one button; a click,
// Enter, Return or Space runs `action`.
Rectangle {
    id: tile

    property string icon
    property string title
    property string subtitle
    property color iconColor
    property color iconBackground
    property var action: null

    implicitWidth: 280
    implicitHeight: 60
    radius: 12
    color: touch.pressed ? Qt.rgba(SpTheme.colors.textPrimary.r, SpTheme.colors.textPrimary.g,
                                   SpTheme.colors.textPrimary.b, 0.06)
                         : (touch.containsMouse ? SpTheme.colors.surfaceAlt : "transparent")
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: tile.run()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            tile.run()
        }
    }

    function run() {
        if (typeof action === "function") action()
    }

    Rectangle {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 34
        height: 34
        radius: 17
        color: tile.iconBackground

        SpIcon {
            anchors.centerIn: parent
            width: 17
            height: 17
            size: 17
            name: tile.icon
            color: tile.iconColor
        }
    }

    Column {
        anchors.left: badge.right
        anchors.leftMargin: 12
        anchors.right: chevron.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        SpText {
            objectName: "transferModeTitle"
            width: parent.width
            text: tile.title
            color: SpTheme.colors.textPrimary
            font: SpTheme.font(13.5, 700)
            Accessible.ignored: true
        }
        SpText {
            objectName: "transferModeSubtitle"
            width: parent.width
            text: tile.subtitle
            color: SpTheme.colors.textMuted
            font: SpTheme.font(12, 500)
            Accessible.ignored: true
        }
    }

    SpIcon {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        size: 16
        name: "chevron-right"
        color: SpTheme.colors.textMuted
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            tile.forceActiveFocus()
            tile.run()
        }
    }
}
