import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Softphone

// What the home section shows while a call is active: the caller card, or the conference panel
// while a three-way call runs, beside (or, narrow, below) the dial pad whose keys now send
// tones. The panes are made once and only moved when the width crosses 880 pixels, so the
// conference search text and the dial pad's state stay.
//
//   DesktopOnCallWorkspace { controller: calls; contacts: desktop.contacts }
DesktopCallLayout {
    id: workspace

    // The CallController.
    property QtObject controller: null
    // The directory contacts (contactsForQml), for the dial pad's and the panel's search.
    property var contacts: []

    objectName: "active-call-workspace"

    // An empty text and actions that do nothing: in a call the keys send tones.
    sidePane: DesktopDialPad {
        objectName: "on-call-dial-pad"
        controller: workspace.controller
        contacts: workspace.contacts
        text: ""
    }

    // Its own scroll view, never the window's primary one; stacked, the layout's view scrolls.
    mainPane: Item {
        objectName: "on-call-main"
        // Room below the card for its shadow.
        implicitHeight: body.implicitHeight + 24

        Flickable {
            id: main
            objectName: "on-call-main-pane"
            anchors.fill: parent
            interactive: !workspace.compact
            clip: !workspace.compact
            contentWidth: width
            contentHeight: body.implicitHeight + 24
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            Controls.ScrollBar.vertical: Controls.ScrollBar {
                policy: main.interactive ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
            }

            Loader {
                id: body
                objectName: "on-call-main-content"
                width: main.width
                height: implicitHeight
                sourceComponent: workspace.controller && workspace.controller.isConferenceActive
                                 ? conference : contact
            }
        }
    }

    Component {
        id: contact
        OnCallContactPanel {
            controller: workspace.controller
        }
    }
    Component {
        id: conference
        DesktopConferencePanel {
            controller: workspace.controller
            contacts: workspace.contacts
            compact: false
        }
    }
}
