import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Avatars
import Quillmarsh.Softphone
import Quillmarsh.Softphone.Screens

// The signed-in main window: the title bar above a row of the sidebar and the header-and-section
// column, with the call overlays floating over it (the incoming call, the call card while
// another section is shown, the call error). Its state — the call controller, the section, the
// callbacks — is SoftphoneDesktopState; this file only lays it out.
Item {
    id: root

    // The SessionController and the ExternalDialCoordinator.
    property QtObject controller
    property QtObject externalDial
    property string supportUrl: "https://support.quillmarsh.example"
    readonly property alias desktop: desktop
    readonly property alias snackBars: snackBarHost
    readonly property alias sidebar: sidebar
    readonly property alias header: header

    objectName: "softphone-desktop"

    SpSnackBarHost {
        id: snackBarHost
        objectName: "snackBarHost"
    }

    SoftphoneDesktopState {
        id: desktop
        objectName: "softphoneDesktopState"
        controller: root.controller
        externalDial: root.externalDial
        snackBars: snackBarHost
        supportUrl: root.supportUrl
    }

    // Every avatar below finds the photos and the caller identities here.
    AvatarScope {
        id: scope
        objectName: "desktop-avatar-scope"
        anchors.fill: parent
        controller: desktop.avatarController
        resolver: desktop.callerIdentity

        Rectangle {
            anchors.fill: parent
            color: SpTheme.colors.canvas
        }

        DesktopTitleBar {
            id: titleBar
            objectName: "titleBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
        }

        Item {
            id: body
            objectName: "desktop-body"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: titleBar.bottom
            anchors.bottom: parent.bottom

            DesktopSidebar {
                id: sidebar
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                section: desktop.section
                unreadVoicemails: desktop.unreadVoicemails
                inCall: desktop.inCall
                displayName: desktop.displayName
                username: desktop.username
                accountName: desktop.accountName
                initials: desktop.initials
                userId: desktop.userId
                statusLabel: desktop.profileLabel
                dotColor: SpTheme.colors[desktop.profileDotRole]
                signingOut: desktop.signingOut
                onSelect: (section) => desktop.selectSection(section)
                onHelp: desktop.openHelp()
                onSignOut: desktop.signOut()
            }

            Item {
                id: column
                objectName: "desktop-content"
                anchors.left: sidebar.right
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom

                DesktopPageHeader {
                    id: header
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    title: desktop.title
                    subtitle: desktop.subtitle
                    controller: root.controller
                    snackBars: snackBarHost
                    dialer: headerDialer
                }

                Item {
                    id: screen
                    objectName: "desktop-screen"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: header.bottom
                    anchors.bottom: parent.bottom
                    anchors.leftMargin: 32
                    anchors.rightMargin: 32
                    anchors.topMargin: 20
                    anchors.bottomMargin: 32

                    Loader {
                        id: section
                        objectName: "desktop-section"
                        anchors.fill: parent
                        sourceComponent: {
                            switch (desktop.section) {
                            case DesktopSection.Contacts: return contactsSection
                            case DesktopSection.Voicemail: return voicemailSection
                            case DesktopSection.FeatureCodes: return featureCodesSection
                            case DesktopSection.Settings: return settingsSection
                            default: return homeSection
                            }
                        }
                    }
                }
            }

            // ---- the call overlays, in this order

            // The incoming call, the call card and the call error (in-call components II).
            Loader {
                id: incomingOverlay
                objectName: "desktop-incoming-call-overlay"
                active: desktop.showIncomingOverlay
                visible: active
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 24
                anchors.bottomMargin: 24
                z: 10
                // Made anew for every call ringing in, so that its entrance plays each time.
                sourceComponent: DesktopIncomingCallToast {
                    name: desktop.calls ? desktop.calls.sessionName : ""
                    number: desktop.calls ? desktop.calls.sessionNumber : ""
                    initials: desktop.calls ? desktop.calls.sessionInitials : ""
                    contactContext: desktop.calls ? desktop.calls.sessionContext : ""
                    declineAction: () => desktop.calls.decline()
                    answerAction: () => desktop.calls.answer()
                }
            }
            Flickable {
                id: backgroundOverlay
                objectName: "desktop-background-call-overlay"
                visible: desktop.showBackgroundOverlay
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 24
                anchors.bottomMargin: 24
                width: backgroundCard.item ? backgroundCard.item.implicitWidth : 0
                height: Math.min(backgroundCard.height, Math.max(0, body.height - 92))
                contentWidth: width
                contentHeight: backgroundCard.height
                // Scrolled to its end, so the card's bottom (the end button) stays in view.
                contentY: Math.max(0, contentHeight - height)
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height
                clip: true
                z: 11
                Loader {
                    id: backgroundCard
                    objectName: "desktop-background-call-card"
                    active: desktop.showBackgroundOverlay
                    width: item ? item.implicitWidth : 0
                    height: item ? item.implicitHeight : 0
                    sourceComponent: DesktopBackgroundCallWidget {
                        controller: desktop.calls
                        contacts: desktop.directoryContacts
                    }
                }
            }
            Loader {
                objectName: "desktop-call-error-overlay"
                active: desktop.callError !== ""
                visible: active
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.rightMargin: 24
                anchors.topMargin: 58
                z: 12
                sourceComponent: CallErrorBanner {
                    message: desktop.callError
                }
            }

            SpSnackBar {
                host: snackBarHost
            }
        }
    }

    // ---- the idle dialer: both are made once and outlive section changes (the text typed into
    // the keypad field is still there after a visit to another section). The home section
    // reparents the keypad dialer into its side column; the page header places the other.
    DesktopIdleDialer {
        id: keypadDialer
        objectName: "desktop-keypad-dialer"
        visible: desktop.section === DesktopSection.Home
        presentation: DesktopDialerPresentation.Keypad
        controller: desktop.calls
        session: root.controller
        onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
        onViewCloudMatches: (query) => desktop.viewCloudMatches(query)
    }
    DesktopIdleDialer {
        id: headerDialer
        objectName: "desktop-header-dialer"
        width: parent ? parent.width : implicitWidth
        presentation: DesktopDialerPresentation.Header
        controller: desktop.calls
        session: root.controller
        onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
        onViewCloudMatches: (query) => desktop.viewCloudMatches(query)
    }

    // The home section: the call log with the keypad dialer, or the on-call workspace.
    Component {
        id: homeSection
        HomeScreen {
            controller: desktop.calls
            recentCalls: desktop.recentCalls
            contacts: desktop.directoryContacts
            dialer: keypadDialer
            onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
        }
    }
    Component {
        id: contactsSection
        ContactsScreen {
            session: root.controller
            initialCloudQuery: desktop.cloudQuery
            onCallRequested: (name, number, initials) => desktop.startBackgroundCall(name, number, initials)
        }
    }
    // The voicemail screen over a model of its own for each visit, fed by the window.
    Component {
        id: voicemailSection
        VoicemailScreen {
            model: desktop.makeVoicemailModel()
        }
    }
    // The feature codes; its scroll position is kept by the window across visits.
    Component {
        id: featureCodesSection
        FeatureCodesScreen {
            pageStorage: desktop.pageStorage
        }
    }
    Component {
        id: settingsSection
        SettingsScreen {
            controller: root.controller
            snackBars: snackBarHost
        }
    }

    Component.onDestruction: desktop.dispose()
}
