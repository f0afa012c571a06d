import QtQuick
import QtQuick.Window
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The first screen: while the bootstrap runs, the start-up shell (always dark) with the loading
// view, after a failure the failure view with "Try again"; once the application stands, the root
// view in its place. A phone link that arrives meanwhile shows in the banner at once.
Item {
    id: screen
    objectName: "bootstrap-app"

    property QtObject bootstrap
    property QtObject externalDial

    readonly property bool ready: bootstrap !== null && bootstrap.ready

    // The start-up shell: the dark theme, changes animated over 200 ms. Once the application
    // stands, the root view's own bindings decide; nothing is put back when these let go, or the
    // start-up look could overwrite the user's theme depending on which binding goes first.
    Binding {
        target: SpTheme
        property: "dark"
        value: true
        when: !screen.ready
        restoreMode: Binding.RestoreNone
    }
    Binding {
        target: SpTheme
        property: "transitionDuration"
        value: 200
        when: !screen.ready
        restoreMode: Binding.RestoreNone
    }

    PhoneLinkBanner {
        id: startupShell
        objectName: "startup-shell"
        anchors.fill: parent
        visible: !screen.ready
        coordinator: screen.externalDial

        Rectangle {
            anchors.fill: parent
            color: "#0B1418"

            DesktopTitleBar {
                id: titleBar
                objectName: "titleBar"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
            }

            Item {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: titleBar.bottom
                anchors.bottom: parent.bottom

                Loader {
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 48, item ? item.maxWidth : 440)
                    sourceComponent: screen.bootstrap && screen.bootstrap.failed ? failure : loading
                }
            }
        }
    }

    Component {
        id: loading

        Column {
            objectName: "bootstrap-loading"
            readonly property int maxWidth: 440
            spacing: 16

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                radius: 18
                color: SpTheme.colors.accentSoft

                SpIcon {
                    anchors.centerIn: parent
                    name: "phone-in-talk"
                    size: 30
                    color: SpTheme.colors.accent
                }
            }
            SpText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                textStyle: SpTheme.headlineMedium
                text: "Starting Quillmarsh"
            }
            SpText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                color: SpTheme.colors.textSecondary
                text: "Loading your secure account and phone settings…"
            }
            ProgressRing {
                anchors.horizontalCenter: parent.horizontalCenter
                objectName: "bootstrap-progress"
                color: SpTheme.colors.accent
                size: 22
            }
        }
    }

    Component {
        id: failure

        Rectangle {
            objectName: "bootstrap-failure"
            readonly property int maxWidth: 460
            implicitHeight: card.implicitHeight + 56
            radius: 16
            color: SpTheme.colors.surface
            border.color: SpTheme.colors.border

            Column {
                id: card
                anchors.centerIn: parent
                width: parent.width - 56
                spacing: 14

                SpIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "error"
                    size: 36
                    color: SpTheme.colors.danger
                }
                SpText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    textStyle: SpTheme.titleLarge
                    text: "Quillmarsh couldn’t start"
                }
                SpText {
                    objectName: "bootstrap-error-message"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                    color: SpTheme.colors.textSecondary
                    text: screen.bootstrap ? screen.bootstrap.errorMessage : ""
                }
                SpButton {
                    id: retry
                    objectName: "bootstrap-retry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    variant: "filled"
                    icon: "sync"
                    text: "Try again"
                    focus: true
                    onClicked: screen.bootstrap.retry()
                    Component.onCompleted: retry.forceActiveFocus()
                }
            }
        }
    }

    // The root view, once the application stands; the start-up shell is then gone. It is named
    // by its file rather than written here: its screens are most of the program's QML, and the
    // shell's first frame would otherwise wait until all of them were compiled. They are
    // compiled in the background after that frame, while the bootstrap runs, so that the root
    // view still replaces the shell at once.
    readonly property url rootViewSource: "SoftphoneApp.qml"
    property Component rootViewCompiled: null

    Connections {
        target: screen.Window.window
        enabled: screen.rootViewCompiled === null
        function onFrameSwapped() {
            if (screen.rootViewCompiled === null)
                screen.rootViewCompiled = Qt.createComponent(screen.rootViewSource,
                                                             Component.Asynchronous)
        }
    }

    Loader {
        id: root
        objectName: "softphone-app-loader"
        anchors.fill: parent
        active: screen.ready

        function load() {
            if (!screen.ready || root.source.toString() !== "")
                return
            root.setSource(screen.rootViewSource, {
                controller: screen.bootstrap.sessionController,
                externalDial: screen.externalDial,
                supportUrl: screen.bootstrap.supportUrl
            })
        }
        Component.onCompleted: load()
        Connections {
            target: screen
            function onReadyChanged() { root.load() }
        }
    }
    // What the view was made with follows the bootstrap and the coordinator from then on.
    Binding {
        target: root.item
        when: root.item !== null
        property: "controller"
        value: screen.bootstrap ? screen.bootstrap.sessionController : null
        restoreMode: Binding.RestoreNone
    }
    Binding {
        target: root.item
        when: root.item !== null
        property: "externalDial"
        value: screen.externalDial
        restoreMode: Binding.RestoreNone
    }
    Binding {
        target: root.item
        when: root.item !== null
        property: "supportUrl"
        value: screen.bootstrap ? screen.bootstrap.supportUrl : ""
        restoreMode: Binding.RestoreNone
    }
}
