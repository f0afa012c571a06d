import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The in-window card of a call ringing in: who calls, and Decline and Answer of equal width. It
// fades in while rising 16 pixels into place each time it is made, that is each time a call
// starts ringing in. It keeps no state: the session's texts and the two actions are its inputs.
//
//   DesktopIncomingCallToast { name: calls.sessionName; number: calls.sessionNumber
//                              initials: calls.sessionInitials; contactContext: calls.sessionContext
//                              declineAction: () => calls.decline(); answerAction: () => calls.answer() }
FocusScope {
    id: toast

    property string name
    property string number
    property string initials
    property string contactContext
    property var declineAction: null
    property var answerAction: null
    // The theme's transitions switched off (tests, screenshots) switch the entrance off as well.
    readonly property bool animated: SpTheme.transitionDuration > 0
    readonly property alias entrance: entrance
    readonly property int rise: 16

    implicitWidth: 320
    width: 320
    implicitHeight: card.height

    opacity: animated ? 0 : 1
    transform: Translate { id: shift; y: toast.animated ? toast.rise : 0 }
    ParallelAnimation {
        id: entrance
        NumberAnimation {
            target: toast; property: "opacity"; from: 0; to: 1
            duration: 280; easing.type: Easing.OutCubic
        }
        NumberAnimation {
            target: shift; property: "y"; from: toast.rise; to: 0
            duration: 280; easing.type: Easing.OutCubic
        }
    }
    Component.onCompleted: if (animated) entrance.start()

    SpBoxShadow {
        anchors.fill: card
        anchors.margins: -padding
        radius: card.radius
        shadows: SpTheme.softShadow
    }
    Rectangle {
        id: card
        objectName: "incoming-call-card"
        width: parent.width
        height: body.implicitHeight + 32
        radius: 18
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.borderStrong

        Column {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 14

            Item {
                width: parent.width
                height: Math.max(avatar.height, caller.implicitHeight)

                SpAvatar {
                    id: avatar
                    anchors.verticalCenter: parent.verticalCenter
                    size: 48
                    initials: toast.initials
                    phoneNumber: toast.number
                }
                Column {
                    id: caller
                    anchors.left: avatar.right
                    anchors.leftMargin: 12
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Row {
                        spacing: 7
                        SpStatusDot {
                            anchors.verticalCenter: parent.verticalCenter
                            color: SpTheme.colors.accent
                        }
                        SpText {
                            objectName: "incoming-call-status"
                            text: "INCOMING CALL"
                            color: SpTheme.colors.accentStrong
                            font: SpTheme.font(11, 700, 1)
                            elide: Text.ElideNone
                        }
                    }
                    SpText {
                        objectName: "incoming-call-name"
                        width: parent.width
                        text: toast.name
                        Accessible.name: text
                        color: SpTheme.colors.textPrimary
                        font: SpTheme.font(16, 700)
                    }
                    SpText {
                        objectName: "incoming-call-context"
                        width: parent.width
                        visible: toast.contactContext.length > 0
                        text: toast.contactContext
                        color: SpTheme.colors.textSecondary
                        font: SpTheme.font(12, 500)
                    }
                    SpText {
                        objectName: "incoming-call-number"
                        width: parent.width
                        text: toast.number
                        Accessible.name: text
                        textStyle: SpTheme.monoStyle(SpTheme.colors.textMuted, 12)
                    }
                }
            }

            Row {
                id: buttons
                width: parent.width
                spacing: 10
                readonly property real share: (width - spacing) / 2

                CallPillButton {
                    objectName: "incoming-call-decline"
                    width: buttons.share
                    label: "Decline"
                    icon: "call-end"
                    background: SpTheme.colors.dangerSoft
                    foreground: SpTheme.colors.onDangerSoft
                    action: toast.declineAction
                }
                CallPillButton {
                    objectName: "incoming-call-answer"
                    width: buttons.share
                    label: "Answer"
                    icon: "phone"
                    background: SpTheme.colors.success
                    foreground: "white"
                    action: toast.answerAction
                }
            }
        }
    }
}
