import QtQuick
import Quillmarsh.Theme

// Stands in for a section, dialer or call overlay that later work provides, under the key the
// window gives it, so that the window's layout and tests already address it.
Rectangle {
    id: placeholder

    property string label
    property string detail
    // A floating call overlay: on surface with a strong border, above the section.
    property bool raised: false

    radius: 12
    color: raised ? SpTheme.colors.surface : SpTheme.colors.surfaceAlt
    border.color: raised ? SpTheme.colors.borderStrong : SpTheme.colors.border

    Column {
        anchors.centerIn: parent
        width: parent.width - 24
        spacing: 4
        SpText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: placeholder.label
            color: SpTheme.colors.textSecondary
            font: SpTheme.font(14, 600, 0)
        }
        SpText {
            objectName: placeholder.objectName + "-detail"
            visible: text !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: placeholder.detail
            color: SpTheme.colors.textMuted
            font: SpTheme.font(12, 500, 0)
        }
    }
}
