import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A tappable status choice: a dot in the row's colour, the label (bold when selected) and, when
// selected, a check mark at the right end. Space or Enter chooses it from the keyboard.
FocusScope {
    id: row

    property string label
    property color dotColor: SpTheme.colors.textMuted
    property bool selected: false
    property bool divider: false
    signal tapped()

    implicitHeight: 48
    width: parent ? parent.width : implicitWidth
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Button
    Accessible.name: label
    // Told as the segmented choices are: the chosen one checked and selected.
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: row.tapped()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            row.tapped()
        }
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: 8
        color: "transparent"
        border.width: row.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent
    }
    Rectangle {
        id: dot
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 10
        radius: 5
        color: row.dotColor
    }
    SpText {
        anchors.left: dot.right
        anchors.leftMargin: 12
        anchors.right: check.left
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        font: SpTheme.interFont(13.5, row.selected ? 700 : 500)
        color: SpTheme.colors.textPrimary
    }
    SpIcon {
        id: check
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: row.selected
        name: "check"
        size: 16
        width: size
        height: size
        color: SpTheme.colors.accentStrong
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped()
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        visible: row.divider
        color: SpTheme.colors.border
    }
}
