import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One labelled text field of the sign-in form: the label above, a 48 high box with the hint while
// empty, an optional trailing control (the password's eye), and an error border while the form
// marks it invalid. A failing field shows only that border: the sentence in the error box says
// what is wrong, so the field's own error text is not drawn at all. Enter or Return emits
// `entered` (the form moves on, or runs the phase's action).
//
// No autofill hints: Qt has no autofill service to pass "username", "password" or "email" to.
FocusScope {
    id: field

    property string label
    property string hint
    property alias text: input.text
    property alias input: input
    property bool invalid: false
    property bool obscured: false
    property int inputMethodHints: Qt.ImhNone
    property Component trailing: null
    signal entered()
    signal edited(string text)

    implicitWidth: 480
    implicitHeight: caption.implicitHeight + 8 + box.height
    activeFocusOnTab: false

    Text {
        id: caption
        objectName: field.objectName + "-label"
        anchors.left: parent.left
        anchors.right: parent.right
        text: field.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: SpTheme.colors.textPrimary
        font: SpTheme.interFont(13, 600)
    }

    Rectangle {
        id: box
        objectName: field.objectName + "-box"
        anchors.top: caption.bottom
        anchors.topMargin: 8
        anchors.left: parent.left
        anchors.right: parent.right
        height: 48
        radius: 10
        color: SpTheme.colors.surfaceAlt
        opacity: field.enabled ? 1 : 0.6
        border.width: field.invalid || input.activeFocus ? 2 : 1
        border.color: field.invalid ? SpTheme.colors.danger
                                    : (input.activeFocus ? SpTheme.colors.accent
                                                         : SpTheme.colors.border)

        // What assistive technology reads as the field. Qt Quick tells it a TextInput's whole
        // text whatever its echo mode, and names no item flagged a password edit, so the input
        // stays out of the accessibility tree and this undrawn input stands for it: a password
        // entry by its echo mode while obscured (named, with the dots as its text), a plain one
        // with the text when shown, holding the focus and the caret while the input does.
        TextInput {
            id: entry
            objectName: field.objectName + "-entry"
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: trailer.visible ? trailer.left : parent.right
            anchors.rightMargin: trailer.visible ? 4 : 14
            anchors.verticalCenter: parent.verticalCenter
            height: input.implicitHeight
            enabled: field.enabled
            readOnly: true
            activeFocusOnTab: false
            echoMode: field.obscured ? TextInput.Password : TextInput.Normal
            text: field.obscured ? "\u2022".repeat(input.length) : input.text
            cursorPosition: Math.min(input.cursorPosition, length)
            color: "transparent"
            selectionColor: "transparent"
            selectedTextColor: "transparent"
            cursorVisible: false
            font: input.font
            // The keys always go to the input.
            onActiveFocusChanged: if (activeFocus) input.forceActiveFocus()

            Accessible.name: field.label
            Accessible.description: field.hint
            Accessible.focusable: true
            Accessible.focused: input.activeFocus

            TextInput {
                id: input
                objectName: field.objectName + "-input"
                anchors.fill: parent
                focus: true
                activeFocusOnTab: true
                clip: true
                selectByMouse: true
                // Bounded: every keystroke lays out and draws the whole text.
                maximumLength: 512
                enabled: field.enabled
                echoMode: field.obscured ? TextInput.Password : TextInput.Normal
                passwordCharacter: "\u2022"
                inputMethodHints: field.inputMethodHints
                color: SpTheme.colors.textPrimary
                selectionColor: SpTheme.colors.accentSoft
                selectedTextColor: SpTheme.colors.onAccentSoft
                font: SpTheme.interFont(14, 500)
                onTextEdited: field.edited(text)
                onActiveFocusChanged: if (activeFocus) SpAccessibility.announceFocus(entry)
                Keys.onReturnPressed: (event) => { event.accepted = true; field.entered() }
                Keys.onEnterPressed: (event) => { event.accepted = true; field.entered() }

                Accessible.ignored: true
            }
        }

        Text {
            objectName: field.objectName + "-hint"
            anchors.fill: entry
            verticalAlignment: Text.AlignVCenter
            visible: input.text.length === 0 && input.preeditText.length === 0
            text: field.hint
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: SpTheme.colors.textMuted
            font: SpTheme.interFont(14, 400)
        }

        Loader {
            id: trailer
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            visible: field.trailing !== null
            sourceComponent: field.trailing
        }
    }
}
