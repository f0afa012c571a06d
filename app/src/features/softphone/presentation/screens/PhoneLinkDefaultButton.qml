import QtQuick
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// "Choose default": asks the host program to make Quillmarsh the handler of phone links and
// shows its answer in the window's snack bar, while the button is still on screen.
SpButton {
    id: button

    // The window's SpSnackBarHost.
    property var snackBars: null

    objectName: "phone-link-default-button"
    text: "Choose default"
    variant: "text"
    onClicked: action.choose()

    PhoneLinkDefaultAction {
        id: action
        onAnswered: (text) => { if (button.snackBars) button.snackBars.show(text) }
    }
}
