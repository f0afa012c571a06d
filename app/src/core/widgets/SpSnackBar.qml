import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// Draws the message of a snack bar host at the bottom centre of its parent: surfaceStrong with
// corners of 10, textPrimary at 13, at most 560 wide, wrapping. The text is plain text; a
// selectable message can be selected with the pointer or the keyboard and copied.
Rectangle {
    id: bar

    property SpSnackBarHost host

    objectName: "snackBar"
    visible: host !== null && host.showing
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(560, (parent ? parent.width : 560) - 48)
    height: message.implicitHeight + 24
    radius: 10
    color: SpTheme.colors.surfaceStrong
    border.color: SpTheme.colors.border
    z: 1000

    Accessible.role: Accessible.AlertMessage
    Accessible.name: host ? host.text : ""

    TextEdit {
        id: message
        objectName: "snackBarText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        text: bar.host ? bar.host.text : ""
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: bar.host !== null && bar.host.selectable
        selectByKeyboard: bar.host !== null && bar.host.selectable
        activeFocusOnPress: bar.host !== null && bar.host.selectable
        wrapMode: TextEdit.Wrap
        color: SpTheme.colors.textPrimary
        selectionColor: SpTheme.colors.accentSoft
        selectedTextColor: SpTheme.colors.onAccentSoft
        font: SpTheme.font(13, 500, 0)
    }
}
