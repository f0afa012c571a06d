import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The small button of the audio tests: the accent colour with a white label, or, while its test
// runs, the soft danger tint with the on-soft-danger label. Always enabled; Space, Return and
// Enter press it.
FocusScope {
    id: button

    property string label
    property bool active: false

    signal tapped()

    implicitWidth: text.implicitWidth + 24
    implicitHeight: 30
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.tapped()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            button.tapped()
        }
    }

    Rectangle {
        objectName: "settings-test-button-face"
        anchors.fill: parent
        radius: 8
        color: button.active ? SpTheme.colors.dangerSoft : SpTheme.colors.accent
        border.width: button.activeFocus ? 2 : 0
        border.color: button.active ? SpTheme.colors.danger : SpTheme.colors.accentStrong
    }
    SpText {
        id: text
        anchors.centerIn: parent
        text: button.label
        font: SpTheme.interFont(11.5, 800)
        color: button.active ? SpTheme.colors.onDangerSoft : "#ffffff"
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            button.forceActiveFocus()
            button.tapped()
        }
    }
}
