import QtQuick
import Quillmarsh
import Quillmarsh.Theme
import Quillmarsh.Softphone
import Quillmarsh.LoginDesktop

// The root view of the running application: the user's appearance (the desktop's colour scheme
// for "auto"), the banner above the page, and the switch between the restore placeholder, the
// sign-in screen and the signed-in main window by the session status, faded over 360 ms. The
// sign-in screen stays the same item while the status moves between signed out and signing in.
Item {
    id: app
    objectName: "softphone-app"

    property QtObject controller
    property QtObject externalDial
    property string supportUrl: "https://support.quillmarsh.example"
    readonly property alias state: appState
    readonly property alias session: desktopSession
    readonly property Item current: switcher.current

    SoftphoneAppState {
        id: appState
        controller: app.controller
        externalDial: app.externalDial
    }

    DesktopSession {
        id: desktopSession
        controller: app.controller
    }

    Binding {
        target: SpTheme
        property: "transitionDuration"
        value: 220
    }
    Binding {
        target: SpTheme
        property: "dark"
        value: appState.dark
    }

    PhoneLinkBanner {
        anchors.fill: parent
        coordinator: app.externalDial

        Item {
            id: switcher
            anchors.fill: parent
            property Item current: null
            property Item leaving: null

            // The first view is shown as it is; only later changes fade.
            function show(key, animated) {
                const component = key === "softphone-desktop" ? desktopView
                                : key === "login-desktop" ? loginView : restoringView
                if (leaving) leaving.destroy()
                leaving = current
                current = component.createObject(switcher, { opacity: animated ? 0 : 1 })
                if (!animated) return
                fadeIn.target = current
                fadeIn.restart()
                if (leaving) {
                    fadeOut.target = leaving
                    fadeOut.restart()
                }
            }

            NumberAnimation {
                id: fadeIn
                property: "opacity"
                to: 1
                duration: 360
                easing.type: Easing.OutCubic
            }
            NumberAnimation {
                id: fadeOut
                property: "opacity"
                to: 0
                duration: 360
                easing.type: Easing.InCubic
                onFinished: {
                    if (switcher.leaving) switcher.leaving.destroy()
                    switcher.leaving = null
                }
            }

            Connections {
                target: desktopSession
                function onKeyChanged() { switcher.show(desktopSession.key, true) }
            }
            Component.onCompleted: show(desktopSession.key, false)
        }
    }

    Component {
        id: restoringView
        Rectangle {
            objectName: "restoring-session"
            anchors.fill: parent
            color: "#0B1418"
            ProgressRing {
                anchors.centerIn: parent
                color: SpTheme.colors.accent
            }
        }
    }

    Component {
        id: loginView
        LoginDesktop {
            anchors.fill: parent
            operations: desktopSession.loginOperations
        }
    }

    Component {
        id: desktopView
        SoftphoneDesktop {
            anchors.fill: parent
            controller: app.controller
            externalDial: app.externalDial
            supportUrl: app.supportUrl
        }
    }
}
