import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The active call's header: avatar, who (or the three-way call once connected), and the status
// label in its colour above the elapsed time or the transfer target. The texts and colours come
// from the dial pad's model.
Item {
    id: header

    property var identity: ({})
    property var status: ({})

    objectName: "active-call-header"
    implicitHeight: 66

    SpAvatar {
        id: avatar
        objectName: "active-call-avatar"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        size: 40
        initials: header.identity.initials || ""
        phoneNumber: header.identity.number || ""
    }
    Column {
        anchors.left: avatar.right
        anchors.leftMargin: 10
        anchors.right: statusColumn.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        SpText {
            objectName: "active-call-title"
            width: parent.width
            text: header.identity.title || ""
            color: SpTheme.colors.textPrimary
            font: SpTheme.font(15, 700)
        }
        SpText {
            objectName: "active-call-subtitle"
            width: parent.width
            text: header.identity.subtitle || ""
            textStyle: SpTheme.monoStyle(SpTheme.colors.textSecondary, 12)
        }
    }
    Column {
        id: statusColumn
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(statusLabel.implicitWidth, statusValue.implicitWidth)
        spacing: 2

        SpText {
            id: statusLabel
            objectName: "active-call-status"
            anchors.right: parent.right
            text: header.status.label || ""
            color: SpTheme.colors[header.status.color || "success"]
            font: SpTheme.font(10, 700, 1)
            elide: Text.ElideNone
        }
        SpText {
            id: statusValue
            objectName: "active-call-status-value"
            anchors.right: parent.right
            width: Math.min(implicitWidth, 110)
            horizontalAlignment: Text.AlignRight
            text: header.status.value || ""
            textStyle: SpTheme.monoStyle(SpTheme.colors.textPrimary, 14, 500)
        }
    }
}
