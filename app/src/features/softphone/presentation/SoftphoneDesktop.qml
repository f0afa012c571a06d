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
                        sourceComponent: [homeSection, contactsSection, voicemailSection,
                                          featureCodesSection, settingsSection][desktop.section]
                    }
                }
            }

            // ---- the call overlays, in this order

            DesktopPlaceholder {
                objectName: "desktop-incoming-call-overlay"
            raised: true
                visible: desktop.showIncomingOverlay
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 24
                anchors.bottomMargin: 24
                width: 360
                height: 120
                z: 10
                label: desktop.calls ? desktop.calls.sessionName : ""
                detail: desktop.calls ? desktop.calls.sessionNumber : ""
            }
            Flickable {
                id: backgroundOverlay
                objectName: "desktop-background-call-overlay"
                visible: desktop.showBackgroundOverlay
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 24
                anchors.bottomMargin: 24
                width: 360
                height: Math.min(backgroundCard.height, Math.max(0, body.height - 92))
                contentHeight: backgroundCard.height
                clip: true
                z: 11
                DesktopPlaceholder {
                    id: backgroundCard
                raised: true
                    width: backgroundOverlay.width
                    height: 220
                    label: desktop.calls ? desktop.calls.sessionName : ""
                    detail: desktop.calls ? desktop.calls.elapsedLabel : ""
                }
            }
            DesktopPlaceholder {
                objectName: "desktop-call-error-overlay"
            raised: true
                visible: desktop.callError !== ""
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.rightMargin: 24
                anchors.topMargin: 58
                width: 360
                height: 56
                z: 12
                label: desktop.callError
            }

            SpSnackBar {
                host: snackBarHost
            }
        }
    }

    // The two dialers are made once and outlive section changes; their real views come later.
    Item {
        id: keypadDialer
        objectName: "desktop-keypad-dialer"
        visible: desktop.section === 0
    }
    Item {
        id: headerDialer
        objectName: "desktop-header-dialer"
        implicitHeight: 0
    }

    Component {
        id: homeSection
        Item {
            objectName: "home"
            DesktopPlaceholder {
                anchors.fill: parent
                label: "Home"
            }
            Component.onCompleted: keypadDialer.parent = this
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
    Component {
        id: voicemailSection
        DesktopPlaceholder {
            objectName: "voicemail"
            label: "Voicemail"
        }
    }
    Component {
        id: featureCodesSection
        DesktopPlaceholder {
            objectName: "feature-codes"
            label: "Feature Codes"
        }
    }
    Component {
        id: settingsSection
        DesktopPlaceholder {
            objectName: "settings"
            label: "Settings"
        }
    }

    Component.onDestruction: desktop.dispose()
}
