import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One choice of a picker, 56 px high: a round mark (filled when selected), the title (bold when
// selected) over the muted subtitle, and the badge in upper case at the right. A selected tile is
// tinted and outlined in the accent colour. It does not react while `interactive` is false.
FocusScope {
    id: tile

    // {key, value, title, subtitle, badge}
    property var option: ({})
    property bool selected: false
    property bool interactive: true
    signal tapped()

    height: 56
    width: parent ? parent.width : implicitWidth
    activeFocusOnTab: interactive

    Accessible.role: Accessible.Button
    Accessible.name: (option.title || "") + ", " + (option.subtitle || "")
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: if (tile.interactive) tile.tapped()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (tile.interactive) tile.tapped()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: tile.selected ? SpTheme.colors.accentSoft : SpTheme.colors.surfaceAlt
        border.width: tile.selected || tile.activeFocus ? (tile.activeFocus ? 2 : 1) : 0
        border.color: SpTheme.colors.accent
    }
    Rectangle {
        id: mark
        objectName: "picker-option-mark"
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: tile.selected ? SpTheme.colors.accentStrong : SpTheme.colors.borderStrong

        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            visible: tile.selected
            color: SpTheme.colors.accentStrong
        }
    }
    Column {
        anchors.left: mark.right
        anchors.leftMargin: 12
        anchors.right: badge.visible ? badge.left : parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        SpText {
            objectName: "picker-option-title"
            width: parent.width
            text: tile.option.title || ""
            font: SpTheme.interFont(13.5, tile.selected ? 700 : 500)
            color: SpTheme.colors.textPrimary
        }
        SpText {
            objectName: "picker-option-subtitle"
            width: parent.width
            text: tile.option.subtitle || ""
            font: SpTheme.interFont(12, 400)
            color: SpTheme.colors.textMuted
        }
    }
    Rectangle {
        id: badge
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: (tile.option.badge || "").length > 0
        width: badgeText.implicitWidth + 12
        height: 20
        radius: 10
        color: SpTheme.colors.warningSoft

        SpText {
            id: badgeText
            objectName: "picker-option-badge"
            anchors.centerIn: parent
            text: (tile.option.badge || "").toUpperCase()
            font: SpTheme.interFont(10, 800)
            color: SpTheme.colors.onWarningSoft
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: tile.interactive
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }
}
