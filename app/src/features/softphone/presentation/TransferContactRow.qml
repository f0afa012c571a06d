import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A directory contact in the transfer picker's list, exactly 41 pixels high: the avatar, the name
// on one line and the extension at the end. One button, "Transfer <name>" or "Consult <name>";
// it ignores clicks while `available` is false.
Item {
    id: row

    property var contact: ({})
    property bool warm: false
    property bool available: true
    signal chosen()

    objectName: "transfer-contact-" + (contact.id || "")
    height: 41
    implicitWidth: 280
    activeFocusOnTab: available

    Accessible.role: Accessible.Button
    Accessible.name: (warm ? "Consult " : "Transfer ") + (contact.name || "")
    Accessible.onPressAction: if (row.available) row.chosen()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            if (row.available) row.chosen()
        }
    }

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        radius: 8
        color: touch.pressed ? SpTheme.colors.surfaceStrong
                             : (touch.containsMouse || row.activeFocus ? SpTheme.colors.surfaceAlt
                                                                       : "transparent")
    }
    SpAvatar {
        id: avatar
        anchors.left: parent.left
        anchors.leftMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        size: 26
        initials: row.contact.initials || ""
        userId: row.contact.id || ""
    }
    SpText {
        objectName: "transferContactName"
        anchors.left: avatar.right
        anchors.leftMargin: 10
        anchors.right: extension.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: row.contact.name || ""
        color: SpTheme.colors.textPrimary
        font: SpTheme.font(13, 600)
        Accessible.ignored: true
    }
    SpText {
        id: extension
        objectName: "transferContactExtension"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, row.width * 0.4)
        text: row.contact.extension || ""
        textStyle: SpTheme.monoStyle(SpTheme.colors.textMuted, 12)
        Accessible.ignored: true
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: row.available
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.chosen()
    }
}
