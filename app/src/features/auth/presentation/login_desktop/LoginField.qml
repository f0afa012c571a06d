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

        TextInput {
            id: input
            objectName: field.objectName + "-input"
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: trailer.visible ? trailer.left : parent.right
            anchors.rightMargin: trailer.visible ? 4 : 14
            anchors.verticalCenter: parent.verticalCenter
            focus: true
            activeFocusOnTab: true
            clip: true
            selectByMouse: true
            enabled: field.enabled
            echoMode: field.obscured ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            inputMethodHints: field.inputMethodHints
            color: SpTheme.colors.textPrimary
            selectionColor: SpTheme.colors.accentSoft
            selectedTextColor: SpTheme.colors.onAccentSoft
            font: SpTheme.interFont(14, 500)
            onTextEdited: field.edited(text)
            Keys.onReturnPressed: (event) => { event.accepted = true; field.entered() }
            Keys.onEnterPressed: (event) => { event.accepted = true; field.entered() }

            Accessible.name: field.label
            Accessible.description: field.hint
            Accessible.passwordEdit: field.obscured
        }

        Text {
            objectName: field.objectName + "-hint"
            anchors.fill: input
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
