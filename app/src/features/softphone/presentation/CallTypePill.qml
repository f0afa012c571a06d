import QtQuick
import Quillmarsh.Theme

// A call type's badge: its label in its own colour (the same in both themes), on that colour at
// 12 % with a border of it at 33 %, fully rounded.
Rectangle {
    id: pill

    property string label
    property color tint

    implicitWidth: text.implicitWidth + 16
    implicitHeight: 22
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.33)
    border.width: 1

    SpText {
        id: text
        anchors.centerIn: parent
        text: pill.label
        color: pill.tint
        font: SpTheme.font(11, 700, 0.2)
        elide: Text.ElideNone
    }
}
