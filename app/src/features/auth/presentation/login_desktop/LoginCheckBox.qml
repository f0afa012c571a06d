import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A check box with its box before the label. Space (or a click) asks for the other state through
// `toggled`; the box shows `checked` as the form holds it.
FocusScope {
    id: check

    property string text
    property bool checked: false
    signal toggled(bool value)

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(24, row.implicitHeight)
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.5

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: if (check.enabled) check.toggled(!check.checked)
    Accessible.onPressAction: if (check.enabled) check.toggled(!check.checked)
    Keys.onSpacePressed: (event) => {
        event.accepted = true
        if (check.enabled) check.toggled(!check.checked)
    }

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Rectangle {
            id: box
            objectName: check.objectName + "-box"
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            radius: 5
            color: check.checked ? SpTheme.colors.accentStrong : "transparent"
            border.width: check.activeFocus ? 2 : 1.5
            border.color: check.activeFocus ? SpTheme.colors.accent
                                            : (check.checked ? SpTheme.colors.accentStrong
                                                             : SpTheme.colors.borderStrong)
            SpIcon {
                anchors.centerIn: parent
                visible: check.checked
                name: "check"
                size: 13
                width: 13
                height: 13
                color: SpTheme.colors.onAccent
            }
        }
        Text {
            objectName: check.objectName + "-label"
            anchors.verticalCenter: parent.verticalCenter
            text: check.text
            textFormat: Text.PlainText
            color: SpTheme.colors.textPrimary
            font: SpTheme.interFont(13, 500)
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: check.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            check.forceActiveFocus()
            check.toggled(!check.checked)
        }
    }
}
