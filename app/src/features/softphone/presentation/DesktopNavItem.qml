import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One navigation entry of the sidebar (and the look of a menu item): the icon, the label (bolder
// when selected) taking the free width, the badge from 1, then the trailing icon. Selected:
// the soft accent colours; hovered or focused: highlighted too. Enter, Return and Space press it.
FocusScope {
    id: entry

    property string label
    property string icon
    property bool selected: false
    property int badge: 0
    property string trailingIcon
    property bool expanded: false
    property bool expandable: false
    property real minimumWidth: 0
    property bool hovered: hoverArea.containsMouse
    signal tapped()

    implicitHeight: 40
    implicitWidth: Math.max(minimumWidth, row.implicitWidth + 24)
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.5

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.selectable: true
    Accessible.selected: selected
    // Qt 6.4 has no expanded state for assistive technology: an expandable entry says it.
    Accessible.description: expandable ? (expanded ? "Expanded" : "Collapsed") : ""
    Accessible.onPressAction: if (entry.enabled) entry.tapped()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (entry.enabled)
                entry.tapped()
        }
    }

    Rectangle {
        objectName: "navItemBackground"
        anchors.fill: parent
        radius: 10
        color: entry.selected ? SpTheme.colors.accentSoft
             : (entry.hovered || entry.activeFocus) ? SpTheme.colors.surfaceStrong : "transparent"
        border.width: entry.activeFocus ? 1 : 0
        border.color: SpTheme.colors.accent
    }

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 10

        SpIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: entry.icon
            size: 18
            color: entry.selected ? SpTheme.colors.onAccentSoft : SpTheme.colors.textSecondary
        }
        SpText {
            id: labelText
            objectName: "navItemLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, row.width - 28 - (badgePill.visible ? badgePill.width + 10 : 0)
                               - (trailing.visible ? trailing.width + 10 : 0))
            text: entry.label
            color: entry.selected ? SpTheme.colors.onAccentSoft : SpTheme.colors.textPrimary
            font: SpTheme.font(13.5, entry.selected ? 700 : 500, 0)
        }
        Rectangle {
            id: badgePill
            objectName: "navItemBadge"
            visible: entry.badge >= 1
            anchors.verticalCenter: parent.verticalCenter
            height: 20
            width: Math.max(20, badgeText.implicitWidth + 12)
            radius: 10
            color: entry.selected ? SpTheme.colors.accent : SpTheme.colors.danger
            SpText {
                id: badgeText
                objectName: "navItemBadgeText"
                anchors.centerIn: parent
                text: String(entry.badge)
                color: SpTheme.colors.onAccent
                font: SpTheme.font(11, 700, 0)
            }
        }
        SpIcon {
            id: trailing
            visible: entry.trailingIcon !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: entry.trailingIcon
            size: 14
            color: SpTheme.colors.textMuted
        }
    }

    MouseArea {
        id: hoverArea
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: if (entry.enabled) entry.tapped()
    }
}
