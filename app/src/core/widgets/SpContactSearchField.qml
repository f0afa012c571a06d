import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A search field 320 × 31, fully rounded on surfaceAlt, with a search glyph, the hint while empty
// and, while there is text, a clear button. Every edit emits `changed` with the text; the clear
// button empties the field and emits `changed` once, with the empty text. Assistive technology
// finds it as a search entry named by its hint.
Rectangle {
    id: field

    property alias text: input.text
    property alias input: input
    property string hintText
    property string clearTooltip: "Clear search"
    signal changed(string text)

    implicitWidth: 320
    implicitHeight: 31
    radius: height / 2
    color: SpTheme.colors.surfaceAlt

    SpIcon {
        id: glyph
        anchors.left: parent.left
        anchors.leftMargin: 11
        anchors.verticalCenter: parent.verticalCenter
        name: "search"
        size: 15
        width: 15
        height: 15
        color: SpTheme.colors.textSecondary
    }

    TextInput {
        id: input
        objectName: "searchInput"
        anchors.left: glyph.right
        anchors.leftMargin: 8
        anchors.right: clear.visible ? clear.left : parent.right
        anchors.rightMargin: clear.visible ? 2 : 12
        anchors.verticalCenter: parent.verticalCenter
        clip: true
        selectByMouse: true
        // Bounded: every keystroke lays out and draws the whole text.
        maximumLength: 256
        color: SpTheme.colors.textPrimary
        selectionColor: SpTheme.colors.accentSoft
        selectedTextColor: SpTheme.colors.onAccentSoft
        font: SpTheme.font(12.5, 500)
        onTextEdited: field.changed(text)

        // A search entry named by its hint, as a screen reader finds it.
        Accessible.role: Accessible.EditableText
        Accessible.name: field.hintText
        Accessible.searchEdit: true
        Accessible.focusable: true
    }

    SpText {
        objectName: "searchHint"
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text.length === 0 && input.preeditText.length === 0
        text: field.hintText
        color: SpTheme.colors.textMuted
        font: SpTheme.font(12.5, 500)
    }

    Item {
        id: clear
        objectName: "searchClear"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 25
        height: 25
        visible: input.text.length > 0

        Accessible.role: Accessible.Button
        Accessible.name: field.clearTooltip

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: SpTheme.colors.textPrimary
            opacity: clearTouch.pressed ? 0.10 : 0
        }
        SpIcon {
            anchors.centerIn: parent
            name: "close"
            size: 14
            width: 14
            height: 14
            color: SpTheme.colors.textSecondary
        }
        MouseArea {
            id: clearTouch
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                input.clear()
                field.changed("")
            }
        }
        SpToolTip {
            text: field.clearTooltip
            visible: clearTouch.containsMouse
        }
    }
}
