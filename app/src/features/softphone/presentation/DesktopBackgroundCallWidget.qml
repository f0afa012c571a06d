import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Avatars
import Quillmarsh.Softphone

// The floating card that keeps the current call at hand while another section is shown: its
// status, the caller, the in-call actions, the call digits, the transfer picker to its left and
// the end button. During a three-way call it is the compact conference panel instead. It keeps
// no state: every flag (keypad, picker, transfer, conference) is the call controller's, so the
// card can be rebuilt or replaced by the on-call workspace without losing any.
//
//   DesktopBackgroundCallWidget { controller: calls; contacts: directoryContacts }
//
// `contacts`: maps with id, name, extension, initials and isHidden (contactsForQml).
Item {
    id: widget

    property var controller: null
    property var contacts: []
    readonly property alias model: card
    readonly property int conferenceWidth: 410
    readonly property int conferenceMaximumHeight: 720
    readonly property int cardWidth: 360
    readonly property int pickerWidth: 320
    readonly property int gap: 12
    readonly property bool pickerOpen: !card.conference && controller !== null
                                       && controller.transferPickerOpen

    implicitWidth: card.conference ? conferenceWidth
                 : pickerOpen ? pickerWidth + gap + cardWidth : cardWidth
    implicitHeight: card.conference ? conferenceView.height
                  : Math.max(callCard.height, pickerOpen ? picker.height : 0)

    DesktopBackgroundCallModel {
        id: card
        controller: widget.controller
    }

    // ---- during a three-way call
    Flickable {
        id: conferenceView
        objectName: "background-conference-scroller"
        visible: card.conference
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: widget.conferenceWidth
        height: card.conference
            ? Math.min(widget.conferenceMaximumHeight, conferencePanel.item
                       ? conferencePanel.item.implicitHeight : 0) : 0
        contentWidth: width
        contentHeight: conferencePanel.item ? conferencePanel.item.implicitHeight : 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Loader {
            id: conferencePanel
            width: conferenceView.width
            active: card.conference
            sourceComponent: DesktopConferencePanel {
                objectName: "background-conference-panel"
                width: conferenceView.width
                controller: widget.controller
                contacts: widget.contacts
                compact: true
            }
        }
    }

    // ---- otherwise: the picker, when open, to the left of the card, both on the bottom line
    Loader {
        id: picker
        objectName: "background-transfer-picker"
        active: widget.pickerOpen
        visible: active
        anchors.right: callCard.left
        anchors.rightMargin: widget.gap
        anchors.bottom: parent.bottom
        width: widget.pickerWidth
        height: item ? item.implicitHeight : 0
        sourceComponent: DesktopTransferPicker {
            width: widget.pickerWidth
            controller: widget.controller
            contacts: widget.contacts
        }
    }

    // A deep drop shadow: the theme's soft one, twice over, so the card stands off any section.
    Repeater {
        model: 2
        SpBoxShadow {
            visible: callCard.visible
            anchors.fill: callCard
            anchors.margins: -padding
            radius: callCard.radius
            shadows: SpTheme.softShadow
        }
    }
    Rectangle {
        id: callCard
        objectName: "background-call-card"
        visible: !card.conference
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: widget.cardWidth
        height: visible ? body.implicitHeight + 36 : 0
        radius: 20
        color: SpTheme.colors.backdrop
        border.color: SpTheme.colors.border

        Column {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 18
            spacing: 14

            // 1. Status.
            Item {
                width: parent.width
                height: Math.max(statusLabel.implicitHeight, elapsed.implicitHeight)
                SpStatusDot {
                    id: dot
                    objectName: "background-call-dot"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    color: SpTheme.colors[card.dotRole]
                }
                SpText {
                    id: statusLabel
                    objectName: "background-call-status"
                    anchors.left: dot.right
                    anchors.leftMargin: 8
                    anchors.right: elapsed.visible ? elapsed.left : parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.status
                    color: SpTheme.colors.textSecondary
                    font: SpTheme.font(11, 700, 1)
                }
                SpText {
                    id: elapsed
                    objectName: "background-call-elapsed"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: card.showElapsed
                    text: widget.controller ? widget.controller.elapsedLabel : ""
                    textStyle: SpTheme.monoStyle(SpTheme.colors.textSecondary, 12)
                    elide: Text.ElideNone
                }
            }

            // 2. The caller.
            Item {
                width: parent.width
                height: Math.max(avatar.height, caller.implicitHeight)
                SpAvatar {
                    id: avatar
                    anchors.verticalCenter: parent.verticalCenter
                    size: 52
                    initials: widget.controller ? widget.controller.sessionInitials : ""
                    phoneNumber: widget.controller ? widget.controller.sessionNumber : ""
                }
                Column {
                    id: caller
                    anchors.left: avatar.right
                    anchors.leftMargin: 12
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    SpText {
                        objectName: "background-call-name"
                        width: parent.width
                        text: widget.controller ? widget.controller.sessionName : ""
                        color: SpTheme.colors.textPrimary
                        font: SpTheme.font(18, 700)
                    }
                    SpText {
                        objectName: "background-call-context"
                        width: parent.width
                        visible: text.length > 0
                        text: widget.controller ? widget.controller.sessionContext : ""
                        color: SpTheme.colors.textSecondary
                        font: SpTheme.font(12, 500)
                    }
                    SpText {
                        objectName: "background-call-number"
                        width: parent.width
                        text: widget.controller ? widget.controller.sessionNumber : ""
                        textStyle: SpTheme.monoStyle(SpTheme.colors.textMuted, 12)
                    }
                }
            }

            // 3. The five actions, in equal shares.
            Row {
                id: actionRow
                objectName: "background-call-actions"
                width: parent.width
                readonly property real share: width / Math.max(1, card.actions.count)
                Repeater {
                    model: card.actions
                    LabeledAction {
                        objectName: "background-call-action-" + model.key
                        width: actionRow.share
                        label: model.label
                        icon: model.icon
                        active: model.active
                        tooltip: model.tooltip
                        action: model.enabled ? () => card.runAction(model.key) : null
                    }
                }
            }

            // 4. The call digits, and the keypad while open.
            Loader {
                width: parent.width
                active: card.showDigits
                visible: active
                sourceComponent: DesktopDtmfHistory {
                    objectName: "background-call-digits"
                    controller: widget.controller
                }
            }
            Loader {
                width: parent.width
                active: widget.controller !== null && widget.controller.keypadOpen
                visible: active
                sourceComponent: DesktopDtmfKeypad {
                    objectName: "background-call-keypad"
                    controller: widget.controller
                }
            }

            // 5. The transfer error, while the picker (which shows it itself) is closed.
            SpText {
                objectName: "background-call-transfer-error"
                width: parent.width
                visible: text.length > 0
                text: card.transferError
                color: SpTheme.colors.onDangerSoft
                font: SpTheme.font(12.5, 500)
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }

            // 6. End the call.
            CallPillButton {
                objectName: "background-call-end"
                width: parent.width
                label: "End call"
                icon: "call-end"
                background: SpTheme.colors.danger
                foreground: "white"
                action: widget.controller ? () => widget.controller.endCall() : null
            }
        }
    }
}
