import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One entry of the log list: severity, source and local time in the severity's colour over the
// message (two lines at most); opened, the entry's full text, selectable.
FocusScope {
    id: row

    required property string key
    required property string title
    required property string titleColor
    required property string message
    required property string text
    required property bool expanded
    signal toggle()

    objectName: "log-row-" + key
    height: column.implicitHeight + 12
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title + ", " + message
    // Qt 6.4 has no expanded state for assistive technology: the description says it.
    Accessible.description: (expanded) ? "expanded" : "collapsed"
    Accessible.onPressAction: row.toggle()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            row.toggle()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: row.expanded ? SpTheme.colors.surfaceAlt : "transparent"
        border.width: row.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.toggle()
    }
    Column {
        id: column
        x: 8
        y: 6
        width: row.width - 16
        spacing: 2

        SpText {
            objectName: "log-row-title"
            width: parent.width
            text: row.title
            font: SpTheme.interFont(11.5, 700)
            color: SpTheme.colors[row.titleColor]
        }
        SpText {
            objectName: "log-row-message"
            width: parent.width
            visible: !row.expanded
            text: row.message
            wrapMode: Text.Wrap
            maximumLineCount: 2
            font.family: SpTheme.monoFamily
            font.pixelSize: 12
            color: SpTheme.colors.textPrimary
        }
        SelectableText {
            objectName: "log-row-text"
            width: parent.width
            visible: row.expanded
            text: row.expanded ? row.text : ""
            wrapMode: TextEdit.Wrap
            font.family: SpTheme.monoFamily
            font.pixelSize: 12
            color: SpTheme.colors.textPrimary
        }
    }
}
