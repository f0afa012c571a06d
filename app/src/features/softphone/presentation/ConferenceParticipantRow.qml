import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One participant line of the conference panel: a tinted box with the icon, the name (one line)
// over the detail in the monospaced style when there is one, the status, and for a removable
// participant the hang-up button (disabled without a remove action).
Rectangle {
    id: row

    property string name
    property string detail
    property string status
    property string icon
    property bool removable: false
    property var removeAction: null
    property string removeTooltip

    implicitHeight: 52
    radius: 12
    color: SpTheme.colors.surfaceAlt
    border.color: SpTheme.colors.border

    Rectangle {
        id: glyphBox
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        radius: 16
        color: SpTheme.colors.surface
        SpIcon {
            anchors.centerIn: parent
            width: 16
            height: 16
            size: 16
            name: row.icon
            color: SpTheme.colors.textSecondary
        }
    }
    Column {
        anchors.left: glyphBox.right
        anchors.leftMargin: 10
        anchors.right: statusText.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        SpText {
            objectName: "participantName"
            width: parent.width
            text: row.name
            color: SpTheme.colors.textPrimary
            font: SpTheme.font(13, 600)
        }
        SpText {
            objectName: "participantDetail"
            width: parent.width
            visible: row.detail.length > 0
            text: row.detail
            textStyle: SpTheme.monoStyle(SpTheme.colors.textMuted, 11.5)
        }
    }
    SpText {
        id: statusText
        objectName: "participantStatus"
        anchors.right: hangUp.visible ? hangUp.left : parent.right
        anchors.rightMargin: hangUp.visible ? 6 : 12
        anchors.verticalCenter: parent.verticalCenter
        text: row.status
        color: SpTheme.colors.textSecondary
        font: SpTheme.font(11.5, 600)
        elide: Text.ElideNone
    }
    SpRoundIconButton {
        id: hangUp
        objectName: row.objectName.length > 0 ? row.objectName + "-remove" : ""
        visible: row.removable
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        size: 32
        icon: "call-end"
        label: row.removeTooltip
        action: row.removeAction
        background: SpTheme.colors.dangerSoft
        foreground: typeof row.removeAction === "function" ? SpTheme.colors.danger
                                                           : SpTheme.colors.textMuted
    }
}
