import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The call controller's error as a small floating banner: 360 pixels wide, outlined in the
// danger colour at half opacity, the error glyph before the message, which takes at most three
// lines and is cut with an ellipsis after them.
//
//   CallErrorBanner { message: calls.error }
Rectangle {
    id: banner

    property string message

    implicitWidth: 360
    width: 360
    implicitHeight: Math.max(glyph.height, text.implicitHeight) + 24
    height: implicitHeight
    radius: 12
    color: SpTheme.colors.surface
    border.width: 1
    border.color: Qt.rgba(SpTheme.colors.danger.r, SpTheme.colors.danger.g,
                          SpTheme.colors.danger.b, 0.5)

    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    SpBoxShadow {
        z: -1
        anchors.fill: parent
        anchors.margins: -padding
        radius: banner.radius
        shadows: SpTheme.softShadow
    }
    SpIcon {
        id: glyph
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.top: parent.top
        anchors.topMargin: 12
        width: 18
        height: 18
        size: 18
        name: "error"
        color: SpTheme.colors.danger
    }
    SpText {
        id: text
        objectName: "call-error-text"
        anchors.left: glyph.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.top: parent.top
        anchors.topMargin: 12
        text: banner.message
        color: SpTheme.colors.textPrimary
        font: SpTheme.font(13, 500)
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
