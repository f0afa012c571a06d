import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The settings screen's confirmation: a check-circle glyph in the success colour and the
// message, fading and sliding in when a new message arrives and out when it is removed. It does
// not take the pointer. The same message shown again only restarts its timer (the state's).
Item {
    id: toast

    // Empty: none shown.
    property string message

    property string shown
    enabled: false
    implicitWidth: Math.min(360, face.implicitWidth)
    // A message longer than a line wraps: the toast grows, and the whole sentence shows.
    implicitHeight: Math.max(48, row.implicitHeight + 24)
    width: implicitWidth
    height: implicitHeight
    opacity: 0
    visible: opacity > 0

    Accessible.role: Accessible.AlertMessage
    Accessible.name: shown

    transform: Translate { id: slide; y: 12 }

    onMessageChanged: {
        if (message.length > 0) {
            leaving.stop()
            shown = message
            entering.restart()
        } else {
            entering.stop()
            leaving.restart()
        }
    }

    ParallelAnimation {
        id: entering
        NumberAnimation { target: toast; property: "opacity"; from: 0; to: 1; duration: 180 }
        NumberAnimation { target: slide; property: "y"; from: 12; to: 0; duration: 180; easing.type: Easing.OutCubic }
    }
    ParallelAnimation {
        id: leaving
        NumberAnimation { target: toast; property: "opacity"; to: 0; duration: 180 }
        NumberAnimation { target: slide; property: "y"; to: 12; duration: 180 }
    }

    Rectangle {
        id: face
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitWidth: row.implicitWidth + 28
        width: toast.width
        height: toast.height
        radius: 12
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border

        Row {
            id: row
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            SpIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "check-circle"
                size: 18
                width: size
                height: size
                color: SpTheme.colors.success
            }
            SpText {
                objectName: "settings-toast-message"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 360 - 28 - 28)
                wrapMode: Text.Wrap
                maximumLineCount: 4
                text: toast.shown
                font: SpTheme.interFont(13, 600)
                color: SpTheme.colors.textPrimary
            }
        }
    }
}
