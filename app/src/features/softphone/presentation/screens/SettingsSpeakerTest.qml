import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The speaker test under the "Speaker" picker: its button and the hint, in a rounded box.
Rectangle {
    id: box

    property bool active: false

    signal tapped()

    objectName: "settings-speaker-test"
    width: parent ? parent.width : implicitWidth
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: SpTheme.colors.surfaceAlt
    border.width: 1
    border.color: SpTheme.colors.border

    Row {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        SettingsTestButton {
            id: button
            objectName: "settings-speaker-test-button"
            anchors.verticalCenter: parent.verticalCenter
            label: box.active ? "Stop speaker test" : "Test speaker"
            active: box.active
            onTapped: box.tapped()
        }
        SpText {
            id: hint
            objectName: "settings-speaker-test-hint"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - button.width - row.spacing
            text: "Hear your microphone for 8 seconds; headphones work best"
            font: SpTheme.interFont(12, 500)
            color: SpTheme.colors.textSecondary
            // Wrapped onto a second line in a narrow card; what still does not fit ends in "…"
            // and the whole sentence is the tooltip and the accessible name.
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Accessible.name: text

            HoverHandler { id: hintHover }
            SpToolTip {
                objectName: "settings-speaker-test-hint-tooltip"
                text: hint.text
                visible: hintHover.hovered && hint.truncated
            }
        }
    }
}
