import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One offered match, 56 pixels high: a history icon or the avatar, the name (with a cloud mark
// for a cloud contact), the number or "No number", the detail and time, and a phone icon when it
// can be called. Highlighted, and announced as selected, when it is the dialer's selection.
Item {
    id: entry

    property var match: ({})
    property string prefix: "header"
    signal picked(string key)

    readonly property bool callable: match.callable === true
    readonly property bool selected: match.selected === true

    objectName: prefix + "-contact-" + (match.key || "")
    height: 56
    enabled: callable

    Accessible.role: Accessible.Button
    Accessible.name: (match.name || "") + ", " + (match.numberLine || "")
    Accessible.selected: selected
    Accessible.onPressAction: if (callable) entry.picked(match.key)

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 10
        color: entry.selected ? SpTheme.colors.accentSoft
             : (touch.containsMouse && entry.callable ? SpTheme.colors.surfaceAlt : "transparent")
    }

    Item {
        id: lead
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 30

        SpIcon {
            anchors.centerIn: parent
            visible: entry.match.isHistory === true
            name: "history"
            size: 18
            width: 18
            height: 18
            color: SpTheme.colors.textMuted
        }
        SpAvatar {
            visible: entry.match.isHistory !== true
            size: 30
            initials: entry.match.initials || ""
            avatarReference: entry.match.avatar ? entry.match.avatar : undefined
            phoneNumber: entry.match.number || ""
        }
    }

    Column {
        anchors.left: lead.right
        anchors.leftMargin: 10
        anchors.right: phoneIcon.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1

        Row {
            width: parent.width
            spacing: 4
            SpIcon {
                id: cloudMark
                objectName: "dialer-cloud-mark"
                anchors.verticalCenter: parent.verticalCenter
                visible: entry.match.isCloud === true
                name: "cloud"
                size: 12
                width: 12
                height: 12
                color: SpTheme.colors.accentStrong
                HoverHandler { id: cloudHover }
                SpToolTip {
                    text: "Cloud contact"
                    visible: cloudHover.hovered
                }
            }
            SpText {
                objectName: "dialer-match-name"
                width: parent.width - (cloudMark.visible ? cloudMark.width + 4 : 0)
                text: entry.match.name || ""
                color: SpTheme.colors.textPrimary
                font: SpTheme.font(13, 700)
            }
        }
        SpText {
            objectName: "dialer-match-number"
            width: parent.width
            text: entry.match.numberLine || ""
            textStyle: SpTheme.monoStyle(SpTheme.colors.textSecondary, 11)
        }
        SpText {
            objectName: "dialer-match-detail"
            width: parent.width
            visible: (entry.match.detailLine || "").length > 0
            text: entry.match.detailLine || ""
            color: SpTheme.colors.textMuted
            font: SpTheme.font(10, 500)
        }
    }

    SpIcon {
        id: phoneIcon
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        visible: entry.callable
        name: "phone"
        size: 16
        width: 16
        height: 16
        color: SpTheme.colors.success
    }

    MouseArea {
        id: touch
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: entry.callable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (entry.callable) entry.picked(entry.match.key)
    }
}
