import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A note of the transfer picker: the controller's error (onDangerSoft on dangerSoft) or an
// information (textSecondary on surfaceAlt). The message is plain text, wrapped.
Rectangle {
    id: note

    property string message
    property bool error: false

    implicitWidth: 280
    implicitHeight: label.implicitHeight + 16
    radius: 8
    color: error ? SpTheme.colors.dangerSoft : SpTheme.colors.surfaceAlt

    Accessible.role: error ? Accessible.AlertMessage : Accessible.StaticText
    Accessible.name: message

    SpText {
        id: label
        objectName: "transferMessageText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        text: note.message
        color: note.error ? SpTheme.colors.onDangerSoft : SpTheme.colors.textSecondary
        font: SpTheme.font(12, 500)
        wrapMode: Text.Wrap
        maximumLineCount: 6
        Accessible.ignored: true
    }
}
