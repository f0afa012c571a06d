import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The question put before quitting or signing out would end a call in progress: "Keep call"
// (the default: it holds the focus, and Escape answers it too) or "End call and quit" / "End
// call and sign out". It shows while the LiveCallGuard asks, over whatever screen is up.
Controls.Popup {
    id: prompt
    objectName: "live-call-prompt"

    // The LiveCallGuard.
    property QtObject guard

    // Centred on the window's content item, its parent in Main.qml; the modal dimming covers the
    // whole window either way.
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    padding: 24
    modal: true
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape

    Connections {
        target: prompt.guard
        function onQuestionChanged() {
            if (prompt.guard.asking)
                prompt.open()
            else
                prompt.close()
        }
    }

    onOpened: keep.forceActiveFocus(Qt.PopupFocusReason)
    // Escape closes the popup: the call stays.
    onClosed: if (guard && guard.asking) guard.keepCall()

    background: Rectangle {
        radius: 16
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border
        border.width: 1
    }

    contentItem: Column {
        spacing: 20
        Accessible.role: Accessible.AlertMessage
        Accessible.name: prompt.guard ? prompt.guard.question : ""

        SpText {
            objectName: "live-call-prompt-question"
            width: parent.width
            wrapMode: Text.Wrap
            maximumLineCount: 3
            text: prompt.guard ? prompt.guard.question : ""
            color: SpTheme.colors.textPrimary
            font: SpTheme.font(15, 600, 0)
        }
        Row {
            x: parent.width - width
            spacing: 8
            SpButton {
                objectName: "live-call-prompt-end"
                variant: "outlined"
                danger: true
                text: prompt.guard ? prompt.guard.endLabel : ""
                KeyNavigation.right: keep
                onClicked: prompt.guard.endCall()
            }
            SpButton {
                id: keep
                objectName: "live-call-prompt-keep"
                variant: "filled"
                text: prompt.guard ? prompt.guard.keepLabel : ""
                focus: true
                onClicked: prompt.guard.keepCall()
            }
        }
    }
}
