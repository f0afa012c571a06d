import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A page with the phone-link bar under it: shown while a link is pending or the coordinator has
// something to say, with "Call" for an expired link and "Dismiss" or "Cancel".
Item {
    id: banner

    // The ExternalDialCoordinator.
    property QtObject coordinator
    default property alias content: page.data

    readonly property bool pending: coordinator !== null && coordinator.hasPendingCall
    readonly property bool shown: coordinator !== null && (pending || coordinator.message !== "")
    readonly property string text: {
        if (!shown) return ""
        if (coordinator.message !== "") return coordinator.message
        const state = coordinator.pendingExpired ? "Automatic dialing expired. Select Call when ready."
                    : coordinator.signedIn ? "Waiting for the phone to connect…"
                    : "Sign in to call."
        return coordinator.pendingNumber + " — " + state
    }

    Item {
        id: page
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bar.visible ? bar.top : parent.bottom
    }

    Rectangle {
        id: bar
        objectName: "phone-link-banner"
        visible: banner.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? Math.max(52, row.implicitHeight + 16) : 0
        // The scheme has no secondary container: its secondary colour.
        color: SpTheme.colorScheme.secondary
        // Hidden, it leaves nothing in the accessibility tree.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: banner.text
        Accessible.ignored: !banner.shown

        Row {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            spacing: 12

            SpIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "phone-forwarded"
                size: 20
                color: SpTheme.colorScheme.onSecondary
            }
            SpText {
                objectName: "phone-link-banner-text"
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - 32 - actions.width - row.spacing * 2
                wrapMode: Text.Wrap
                maximumLineCount: 2
                color: SpTheme.colorScheme.onSecondary
                text: banner.text
            }
            Row {
                id: actions
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                SpButton {
                    objectName: "phone-link-call"
                    visible: banner.pending && banner.coordinator.pendingExpired
                    variant: "text"
                    // On the bar's colour, in the colour of its text.
                    tone: SpTheme.colorScheme.onSecondary
                    text: "Call"
                    enabled: banner.coordinator !== null && banner.coordinator.canDial
                    onClicked: banner.coordinator.callNow()
                }
                SpButton {
                    objectName: "phone-link-dismiss"
                    variant: "text"
                    tone: SpTheme.colorScheme.onSecondary
                    text: banner.pending ? "Cancel" : "Dismiss"
                    onClicked: banner.coordinator.cancel()
                }
            }
        }
    }
}
