import QtQuick
import Qt5Compat.GraphicalEffects
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone
import Quillmarsh.LoginDesktop

// The sign-in screen: the application's title bar above the body; the body is the form panel
// alone, or (wider than 1024) the form panel and the showcase side by side. A window lower than
// 800 halves the panel's top and bottom space, the gap under the logo and the gaps between
// fields. While a sign-in runs, the whole screen, title bar included, lies blurred and darkened
// under a centred progress ring.
//
//   LoginDesktop {
//       operations: desktopSession.loginOperations     // a LoginDesktopOperations
//       animationsEnabled: portal.animationsEnabled    // the desktop portal's reader
//   }
//
// Qt 6.4 has no accessible live regions: the error box and the result panels are alert messages
// (Accessible.AlertMessage), which screen readers announce when they appear.
FocusScope {
    id: screen
    objectName: "login-desktop"

    // The session controller's three operations and its remembered login.
    property var operations
    // False when the desktop asks for reduced motion: phase changes and size changes are then
    // shown at once.
    property bool animationsEnabled: true
    readonly property alias model: model

    readonly property bool wide: width > 1024
    readonly property bool compact: height < 800
    readonly property int panelPadding: compact ? 24 : 48
    readonly property int logoGap: compact ? 20 : 40
    readonly property int fieldGap: compact ? 8 : 16

    readonly property bool formPhase: model.phase === LoginDesktopModel.SignIn
                                      || model.phase === LoginDesktopModel.Recovery
    readonly property bool recovery: model.phase === LoginDesktopModel.Recovery
    readonly property bool signIn: model.phase === LoginDesktopModel.SignIn

    focus: true

    LoginDesktopModel {
        id: model
        operations: screen.operations
    }

    Connections {
        target: model
        function onFocusRemovalRequested() { focusSink.forceActiveFocus() }
    }

    // Each new form puts the focus where that phase's first field wants it.
    readonly property int shownForm: model.formKey
    onShownFormChanged: Qt.callLater(screen.placeFocus)
    Component.onCompleted: Qt.callLater(screen.start)
    // The first layout is shown as it is; only later changes are animated.
    property bool started: false
    readonly property bool animating: animationsEnabled && started

    function start() {
        screen.started = true
        screen.placeFocus()
    }

    function placeFocus() {
        if (screen.signIn) {
            (model.startedWithRememberedLogin ? passwordField : usernameField).input.forceActiveFocus()
        } else if (screen.recovery) {
            usernameField.input.forceActiveFocus()
        } else {
            primaryButton.forceActiveFocus()
        }
    }

    // The phase block fades and rises into place when the phase changes.
    readonly property int shownPhase: model.phase
    onShownPhaseChanged: {
        enter.stop()
        if (!screen.animating) {
            phaseContent.opacity = 1
            rise.y = 0
            return
        }
        enter.restart()
    }
    ParallelAnimation {
        id: enter
        NumberAnimation {
            target: phaseContent; property: "opacity"; from: 0; to: 1
            duration: 260; easing.type: Easing.OutCubic
        }
        NumberAnimation {
            target: rise; property: "y"; from: 14; to: 0
            duration: 260; easing.type: Easing.OutCubic
        }
    }

    // Holds the keyboard focus while no field has it (operations take it from the fields).
    Item {
        id: focusSink
        objectName: "login-focus-sink"
    }

    Item {
        id: content
        objectName: "login-content"
        anchors.fill: parent

        Rectangle {
            anchors.fill: parent
            color: SpTheme.colors.canvas
        }

        DesktopTitleBar {
            id: titleBar
            objectName: "login-title-bar"
            anchors.top: parent.top
            width: parent.width
        }

        Item {
            id: body
            objectName: "login-body"
            anchors.top: titleBar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            Item {
                id: formPanel
                objectName: "login-form-panel"
                width: screen.wide ? body.width / 2 : body.width
                height: body.height

                Rectangle {
                    anchors.fill: parent
                    color: SpTheme.colors.surface
                }

                Flickable {
                    id: formScroll
                    objectName: "login-form-scroll"
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: Math.max(height, formColumn.height)
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true

                    Column {
                        id: formColumn
                        objectName: "login-form-column"
                        width: Math.min(480, formScroll.width - 48)
                        x: (formScroll.width - width) / 2
                        y: Math.max(0, (formScroll.height - height) / 2)

                        Item {
                            objectName: "login-top-space"
                            width: 1
                            height: screen.panelPadding
                        }
                        TintedSvg {
                            id: logo
                            objectName: "login-logo"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 228
                            height: 40
                            source: ":/qt/qml/Quillmarsh/LoginDesktop/assets/images/quillmarsh.svg"
                            color: SpTheme.colors.textPrimary
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "Quillmarsh"
                        }
                        Item {
                            objectName: "login-logo-gap"
                            width: 1
                            height: screen.logoGap
                        }

                        // The phase block; its height follows the content, animated.
                        Item {
                            id: phaseBlock
                            objectName: "login-phase-block"
                            width: parent.width
                            height: phaseContent.implicitHeight
                            Behavior on height {
                                enabled: screen.animating
                                NumberAnimation {
                                    id: sizeAnimation
                                    duration: 200
                                    easing.type: Easing.OutCubic
                                }
                            }

                            Item {
                                id: rise
                                width: parent.width
                                height: phaseContent.implicitHeight

                                Column {
                                    id: phaseContent
                                    objectName: "login-phase-content"
                                    width: parent.width
                                    spacing: 0

                                    Text {
                                        objectName: "login-title"
                                        width: parent.width
                                        horizontalAlignment: Text.AlignHCenter
                                        text: model.title
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        color: SpTheme.colors.textPrimary
                                        font: SpTheme.interFont(28, 700, -0.4)
                                    }
                                    Item { width: 1; height: 8 }
                                    Text {
                                        objectName: "login-subtitle"
                                        width: parent.width
                                        horizontalAlignment: Text.AlignHCenter
                                        text: model.subtitle
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        color: SpTheme.colors.textSecondary
                                        font: SpTheme.interFont(14.5, 400)
                                        lineHeight: 1.25
                                    }
                                    Item { width: 1; height: 28 }

                                    Column {
                                        id: fields
                                        objectName: "login-fields"
                                        width: parent.width
                                        spacing: screen.fieldGap

                                        LoginField {
                                            id: usernameField
                                            objectName: "login-username"
                                            width: parent.width
                                            visible: screen.formPhase
                                            enabled: !model.busy
                                            label: screen.recovery ? "Email address" : "Username"
                                            hint: screen.recovery ? "Enter your email address"
                                                                  : "Enter your username"
                                            inputMethodHints: screen.recovery
                                                ? Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                                                : Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                                            text: model.username
                                            invalid: model.usernameInvalid
                                            onEdited: (text) => model.username = text
                                            onEntered: (screen.recovery ? accountField : passwordField)
                                                           .input.forceActiveFocus()
                                        }
                                        LoginField {
                                            id: passwordField
                                            objectName: "login-password"
                                            width: parent.width
                                            visible: screen.signIn
                                            enabled: !model.busy
                                            label: "Password"
                                            hint: "Enter your password"
                                            obscured: !model.passwordVisible
                                            // Sensitive: no prediction, no learning, no upper-casing.
                                            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhHiddenText
                                                              | Qt.ImhNoPredictiveText
                                                              | Qt.ImhNoAutoUppercase
                                            text: model.password
                                            invalid: model.passwordInvalid
                                            onEdited: (text) => model.password = text
                                            onEntered: accountField.input.forceActiveFocus()
                                            trailing: Component {
                                                Item {
                                                    id: eye
                                                    objectName: "login-password-visibility"
                                                    readonly property string tooltip:
                                                        model.passwordVisible ? "Hide password"
                                                                              : "Show password"
                                                    readonly property string icon:
                                                        model.passwordVisible ? "eye-off" : "eye"
                                                    width: 36
                                                    height: 36
                                                    enabled: !model.busy
                                                    opacity: enabled ? 1 : 0.5
                                                    activeFocusOnTab: enabled
                                                    Accessible.role: Accessible.Button
                                                    Accessible.name: tooltip
                                                    Accessible.onPressAction:
                                                        if (eye.enabled) model.togglePasswordVisibility()
                                                    Keys.onPressed: (event) => {
                                                        if (event.key === Qt.Key_Space
                                                                || event.key === Qt.Key_Return
                                                                || event.key === Qt.Key_Enter) {
                                                            event.accepted = true
                                                            model.togglePasswordVisibility()
                                                        }
                                                    }
                                                    Rectangle {
                                                        anchors.fill: parent
                                                        radius: width / 2
                                                        color: SpTheme.colors.textPrimary
                                                        opacity: eyeTouch.pressed ? 0.12
                                                               : (eyeTouch.containsMouse ? 0.06 : 0)
                                                    }
                                                    // The focus ring stands apart from the hover
                                                    // fill, which is transparent at rest: a Tab
                                                    // stop must show that it holds the keys.
                                                    Rectangle {
                                                        objectName: "login-password-visibility-focus-ring"
                                                        anchors.fill: parent
                                                        radius: width / 2
                                                        color: "transparent"
                                                        visible: eye.activeFocus
                                                        border.width: 2
                                                        border.color: SpTheme.colors.accent
                                                    }
                                                    SpIcon {
                                                        anchors.centerIn: parent
                                                        name: eye.icon
                                                        size: 18
                                                        width: 18
                                                        height: 18
                                                        color: SpTheme.colors.textSecondary
                                                    }
                                                    MouseArea {
                                                        id: eyeTouch
                                                        anchors.fill: parent
                                                        hoverEnabled: true
                                                        enabled: eye.enabled
                                                        cursorShape: Qt.PointingHandCursor
                                                        onClicked: model.togglePasswordVisibility()
                                                    }
                                                    SpToolTip {
                                                        text: eye.tooltip
                                                        visible: eyeTouch.containsMouse
                                                    }
                                                }
                                            }
                                        }
                                        LoginField {
                                            id: accountField
                                            objectName: "login-account-name"
                                            width: parent.width
                                            visible: screen.formPhase
                                            enabled: !model.busy
                                            label: "Account Name"
                                            hint: "Enter your account name"
                                            inputMethodHints: Qt.ImhNoPredictiveText
                                                              | Qt.ImhNoAutoUppercase
                                            text: model.accountName
                                            invalid: model.accountNameInvalid
                                            onEdited: (text) => model.accountName = text
                                            onEntered: model.accountNameEntered()
                                        }
                                        LoginCheckBox {
                                            id: rememberMe
                                            objectName: "login-remember-me"
                                            visible: screen.signIn
                                            enabled: !model.busy
                                            text: "Remember me"
                                            checked: model.rememberMe
                                            onToggled: (value) => model.changeRememberMe(value)
                                        }

                                        // The two result panels.
                                        Rectangle {
                                            id: result
                                            objectName: "login-result"
                                            readonly property bool found: model.phase === LoginDesktopModel.Sent
                                            width: parent.width
                                            visible: !screen.formPhase
                                            height: resultColumn.implicitHeight + 40
                                            radius: 14
                                            color: found ? SpTheme.colors.accentSoft
                                                         : SpTheme.colors.dangerSoft
                                            border.width: 1
                                            border.color: found ? SpTheme.colors.accent
                                                                : SpTheme.colors.danger
                                            Accessible.role: Accessible.AlertMessage
                                            Accessible.name: model.resultSentence

                                            Column {
                                                id: resultColumn
                                                anchors.centerIn: parent
                                                width: parent.width - 40
                                                spacing: 14
                                                Rectangle {
                                                    anchors.horizontalCenter: parent.horizontalCenter
                                                    width: 56
                                                    height: 56
                                                    radius: 28
                                                    color: result.found ? SpTheme.colors.accent
                                                                        : SpTheme.colors.danger
                                                    SpIcon {
                                                        objectName: "login-result-icon"
                                                        anchors.centerIn: parent
                                                        name: result.found ? "mail-check" : "user-search"
                                                        size: 28
                                                        width: 28
                                                        height: 28
                                                        color: result.found ? SpTheme.colors.onAccent
                                                                            : "white"
                                                    }
                                                }
                                                Text {
                                                    objectName: "login-result-text"
                                                    width: parent.width
                                                    horizontalAlignment: Text.AlignHCenter
                                                    text: model.resultSentence
                                                    textFormat: Text.PlainText
                                                    wrapMode: Text.Wrap
                                                    color: result.found ? SpTheme.colors.onAccentSoft
                                                                        : SpTheme.colors.onDangerSoft
                                                    font: SpTheme.interFont(14, 500)
                                                    lineHeight: 1.3
                                                }
                                            }
                                        }

                                        // The error box.
                                        Rectangle {
                                            id: errorBox
                                            objectName: "login-error"
                                            width: parent.width
                                            visible: model.errorMessage.length > 0
                                            height: errorText.implicitHeight + 24
                                            radius: 10
                                            color: SpTheme.colors.dangerSoft
                                            border.width: 1
                                            border.color: SpTheme.colors.danger
                                            Accessible.role: Accessible.AlertMessage
                                            Accessible.name: model.errorMessage

                                            SpIcon {
                                                id: errorIcon
                                                anchors.left: parent.left
                                                anchors.leftMargin: 14
                                                anchors.top: parent.top
                                                anchors.topMargin: 13
                                                name: "error"
                                                size: 18
                                                width: 18
                                                height: 18
                                                color: SpTheme.colors.danger
                                            }
                                            Text {
                                                id: errorText
                                                objectName: "login-error-text"
                                                anchors.left: errorIcon.right
                                                anchors.leftMargin: 10
                                                anchors.right: parent.right
                                                anchors.rightMargin: 14
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: model.errorMessage
                                                textFormat: Text.PlainText
                                                wrapMode: Text.Wrap
                                                color: SpTheme.colors.onDangerSoft
                                                font: SpTheme.interFont(13.5, 500)
                                                lineHeight: 1.2
                                            }
                                        }

                                        LoginPrimaryButton {
                                            id: primaryButton
                                            objectName: "login-primary"
                                            width: parent.width
                                            enabled: !model.busy
                                            text: model.primaryLabel
                                            inProgress: model.primaryInProgress
                                            onClicked: model.primaryPressed()
                                        }
                                        LoginTextButton {
                                            id: textButton
                                            objectName: "login-text-button"
                                            anchors.horizontalCenter: parent.horizontalCenter
                                            visible: model.textButtonLabel.length > 0
                                            enabled: !model.busy
                                            text: model.textButtonLabel
                                            onClicked: model.textButtonPressed()
                                        }
                                    }
                                }
                            }
                        }

                        Item {
                            objectName: "login-bottom-space"
                            width: 1
                            height: screen.panelPadding
                        }
                    }
                }
            }

            LoginShowcase {
                id: showcase
                objectName: "login-showcase"
                visible: screen.wide
                x: formPanel.width
                width: body.width - formPanel.width
                height: body.height
            }
        }
    }

    // While a sign-in runs: everything below blurred and darkened, a ring in the centre, and no
    // pointer or wheel reaching what lies under it.
    Item {
        id: overlay
        objectName: "login-overlay"
        anchors.fill: parent
        visible: model.submitting
        z: 10
        Accessible.role: Accessible.ProgressBar
        Accessible.name: "Signing in"

        FastBlur {
            objectName: "login-overlay-blur"
            anchors.fill: parent
            source: content
            radius: 40
            visible: overlay.visible && !overlay.software
        }
        // The software renderer draws no shader effects: there the same blur is made from a
        // still picture of the screen, taken as the overlay comes up.
        readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
        onVisibleChanged: {
            if (!visible || !software)
                return
            snapshot.clear()
            content.grabToImage(result => {
                if (overlay.visible)
                    snapshot.image = result.image
            })
        }
        BlurredSnapshot {
            id: snapshot
            objectName: "login-overlay-snapshot"
            anchors.fill: parent
            radius: 40
            visible: overlay.visible && overlay.software
        }
        Rectangle {
            objectName: "login-overlay-veil"
            anchors.fill: parent
            color: "black"
            opacity: 0.38
        }
        LoginRing {
            objectName: "login-overlay-ring"
            anchors.centerIn: parent
            size: 44
            lineWidth: 4
            color: "white"
        }
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            preventStealing: true
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }
}
