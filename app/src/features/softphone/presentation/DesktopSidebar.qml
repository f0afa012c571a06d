import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The fixed navigation column of the signed-in window: 248 wide on surface with a border rule on
// its right; the account area, the PHONE group (Home, Contacts, Voicemail with its unread
// badge) and, at the bottom, the Settings entry with its menu. It holds no state of its own:
// the window passes everything and handles every choice.
Rectangle {
    id: sidebar

    // A DesktopSection.
    property int section: DesktopSection.Home
    property int unreadVoicemails: 0
    property bool inCall: false
    property string displayName
    property string username
    property string accountName
    property string initials: "?"
    property string userId
    property string statusLabel
    property color dotColor: SpTheme.colors.textMuted
    property bool signingOut: false
    signal select(int section)
    signal help()
    signal signOut()

    readonly property alias profileMenu: profile
    readonly property alias settingsMenu: settings

    objectName: "desktop-sidebar"
    width: 248
    implicitWidth: 248
    color: SpTheme.colors.surface

    Rectangle {
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 1
        color: SpTheme.colors.border
    }

    Column {
        id: top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        anchors.rightMargin: 13
        spacing: 8

        DesktopProfileMenu {
            id: profile
            width: parent.width
            displayName: sidebar.displayName
            username: sidebar.username
            accountName: sidebar.accountName
            initials: sidebar.initials
            userId: sidebar.userId
            inCall: sidebar.inCall
            statusLabel: sidebar.statusLabel
            dotColor: sidebar.dotColor
            signingOut: sidebar.signingOut
            onSignOutRequested: sidebar.signOut()
        }
        Rectangle {
            width: parent.width
            height: 1
            color: SpTheme.colors.border
        }
        SpText {
            objectName: "sidebar-phone-heading"
            leftPadding: 12
            topPadding: 8
            text: "PHONE"
            color: SpTheme.colors.textMuted
            font: SpTheme.font(11, 700, 0.8)
        }
        DesktopNavItem {
            objectName: "sidebar-home"
            width: parent.width
            label: "Home"
            icon: "dial-pad"
            selected: sidebar.section === DesktopSection.Home
            onTapped: sidebar.select(DesktopSection.Home)
        }
        DesktopNavItem {
            objectName: "sidebar-contacts"
            width: parent.width
            label: "Contacts"
            icon: "person"
            selected: sidebar.section === DesktopSection.Contacts
            onTapped: sidebar.select(DesktopSection.Contacts)
        }
        DesktopNavItem {
            objectName: "sidebar-voicemail"
            width: parent.width
            label: "Voicemail"
            icon: "voicemail"
            selected: sidebar.section === DesktopSection.Voicemail
            badge: sidebar.unreadVoicemails
            onTapped: sidebar.select(DesktopSection.Voicemail)
        }
    }

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        anchors.rightMargin: 13
        spacing: 8

        Rectangle {
            width: parent.width
            height: 1
            color: SpTheme.colors.border
        }
        DesktopSettingsMenu {
            id: settings
            width: parent.width
            section: sidebar.section
            onSelect: (section) => sidebar.select(section)
            onHelp: sidebar.help()
        }
    }
}
