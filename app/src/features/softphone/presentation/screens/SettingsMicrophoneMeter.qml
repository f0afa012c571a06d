import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The microphone test under the "Microphone" picker: its button and a level meter of 18 equal
// segments (14 px high, 3 px apart). Segment i is lit while the meter is active and the level is
// above (i + 1) / 18: success for the first twelve, warning for the next three, danger for the
// last three; unlit ones have the canvas colour. Each change fades over 100 ms.
Rectangle {
    id: box

    property bool active: false
    property real level: 0

    signal tapped()

    readonly property alias segments: segments

    objectName: "settings-microphone-meter"
    width: parent ? parent.width : implicitWidth
    implicitHeight: 50
    radius: 10
    color: SpTheme.colors.surfaceAlt
    border.width: 1
    border.color: SpTheme.colors.border

    SettingsTestButton {
        id: button
        objectName: "settings-microphone-test-button"
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        label: box.active ? "Stop test" : "Test mic"
        active: box.active
        onTapped: box.tapped()
    }
    Row {
        id: segments
        objectName: "settings-microphone-meter-segments"
        anchors.left: button.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        height: 14
        spacing: 3

        Repeater {
            model: 18
            delegate: Rectangle {
                required property int index
                readonly property bool lit: box.active && box.level > (index + 1) / 18
                objectName: "settings-meter-segment-" + index
                width: (segments.width - 17 * segments.spacing) / 18
                height: 14
                radius: 2
                color: !lit ? SpTheme.colors.canvas
                            : index >= 15 ? SpTheme.colors.danger
                            : index >= 12 ? SpTheme.colors.warning : SpTheme.colors.success
                Behavior on color { ColorAnimation { duration: 100 } }
            }
        }
    }
}
