import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Softphone

// The home section: outside a call (and while one is dialing or ringing in) the call log beside
// the keypad dialer, stacked in a narrow window; while a call is active the on-call workspace.
// The change between the two fades the new one in while it rises from 1.5 % of its height, over
// 340 ms. The log's filter lives here, so it outlasts calls and rebuilds, and is back to "All"
// when the section is opened again (the screen is made anew).
//
//   HomeScreen {
//       controller: desktop.calls
//       recentCalls: desktop.recentCalls
//       contacts: desktop.directoryContacts
//       dialer: keypadDialer
//       onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
//   }
Item {
    id: home

    // The CallController.
    property QtObject controller: null
    // The history, newest first (recentCallsForQml), and the directory contacts (contactsForQml).
    property var recentCalls: []
    property var contacts: []
    // The keypad dialer the window made once; placed as the idle workspace's side column.
    property Item dialer: null
    signal call(string name, string number, string initials)

    // A CallLogFilter; "All" each time the screen is made.
    property int filter: CallLogFilter.All

    readonly property bool callActive: controller !== null && controller.sessionPhase === CallController.Active
    // 340 ms; a test slows it down to look at the change while it runs.
    property int switchDuration: 340
    readonly property bool animated: SpTheme.transitionDuration > 0
    readonly property alias idleWorkspace: idle.item
    readonly property alias activeWorkspace: active.item

    objectName: "home"

    // What is shown: the idle workspace unless a call is active. The one leaving stays until its
    // fade has run.
    property bool showIdle: !callActive
    onCallActiveChanged: {
        showIdle = !callActive
        if (!animated) return
        const entering = callActive ? active : idle
        const leaving = callActive ? idle : active
        // A change back before the last one has ended: the one coming in again stays.
        entering.leaving = false
        leaving.leaving = true
        leaveAnimation.target = leaving
        enterAnimation.target = entering
        leaveAnimation.restart()
        enterAnimation.restart()
    }

    component Workspace: Loader {
        property bool leaving: false
        property real rise: 0
        width: home.width
        height: home.height
        transform: Translate { y: rise }
    }

    Workspace {
        id: idle
        objectName: "home-idle"
        active: home.showIdle || leaving
        sourceComponent: DesktopCallLayout {
            id: layout
            objectName: "idle-call-workspace"
            mainPane: CallLog {
                compact: layout.compact
                history: home.recentCalls
                filter: home.filter
                onFilterChosen: (filter) => home.filter = filter
                onCall: (name, number, initials) => home.call(name, number, initials)
            }
            sidePane: home.dialer
        }
    }
    Workspace {
        id: active
        objectName: "home-active"
        active: !home.showIdle || leaving
        sourceComponent: DesktopOnCallWorkspace {
            controller: home.controller
            contacts: home.contacts
        }
    }

    ParallelAnimation {
        id: enterAnimation
        property Item target: null
        NumberAnimation {
            target: enterAnimation.target; property: "opacity"; from: 0; to: 1
            duration: home.switchDuration; easing.type: Easing.OutCubic
        }
        NumberAnimation {
            target: enterAnimation.target; property: "rise"; from: home.height * 0.015; to: 0
            duration: home.switchDuration; easing.type: Easing.OutCubic
        }
    }
    SequentialAnimation {
        id: leaveAnimation
        property Item target: null
        NumberAnimation {
            target: leaveAnimation.target; property: "opacity"; from: 1; to: 0
            duration: home.switchDuration; easing.type: Easing.InCubic
        }
        ScriptAction {
            script: {
                const leaving = leaveAnimation.target
                if (!leaving) return
                leaving.leaving = false
                leaving.opacity = 1
            }
        }
    }
}
