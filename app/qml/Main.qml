import QtQuick
import QtQuick.Window
import Quillmarsh.Theme

// The main window. The entry routine applies its options (frameless, 1280 × 910 centred, at least
// 980 × 680, the dark page colour, "Quillmarsh") through the window control, then shows and
// focuses it. It draws no title bar of its own: each screen places DesktopTitleBar itself.
Window {
    id: root
    objectName: "mainWindow"

    // The bootstrap screen's state and the phone-link coordinator, from the entry routine.
    required property QtObject bootstrap
    required property QtObject externalDial
    // Asks before quitting or signing out ends a call in progress (a LiveCallGuard).
    property QtObject callGuard: null

    width: 1280
    height: 910
    minimumWidth: 980
    minimumHeight: 680
    visible: false
    title: "Quillmarsh"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#0B1418"

    BootstrapApp {
        anchors.fill: parent
        bootstrap: root.bootstrap
        externalDial: root.externalDial
    }

    LiveCallPrompt {
        guard: root.callGuard
    }
}
