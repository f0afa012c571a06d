import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The floating card in which the user transfers the current call: the choice of blind or warm
// transfer, the destination (a directory contact or a typed number), and a warm transfer's
// progress with the consult call's controls. It holds no transfer state: mode, phase, leg, error
// and search text are the controller's, so the card can be rebuilt or moved without losing the
// flow. The destination field's text and the list's position live only while the card does; a
// new card seeds the field from the controller's search text.
//
//   DesktopTransferPicker { controller: calls; contacts: directoryContacts; width: 320 }
//
// `contacts`: maps with id, name, extension, initials and isHidden (contactsForQml).
FocusScope {
    id: picker

    property var controller: null
    property var contacts: []

    readonly property string content: controller
        ? DesktopTransferPickerRules.content(controller.transferMode, controller.transferPhase,
                                             controller.hasConsultTransferSession,
                                             controller.isWarmTransferActive)
        : "modeChoice"
    readonly property bool warm: controller !== null && controller.transferMode === CallController.Warm
    readonly property bool busy: controller !== null && controller.transferBusy
    readonly property bool controllable: controller !== null && controller.canControlCall
    // The theme's transitions switched off (tests, screenshots) switch the card's off as well.
    readonly property bool animated: SpTheme.transitionDuration > 0
    readonly property int maximumHeight: 390

    implicitWidth: 320
    implicitHeight: card.height

    // Starts a transfer to `target` (a clicked contact's extension) or, without one, to the
    // destination field's text; `displayName` only for a contact.
    function submit(target, displayName) {
        if (!controller || controller.transferBusy || !controller.canControlCall) return
        const given = target !== undefined && target !== null ? String(target) : fieldText()
        const destination = given.trim()
        if (destination.length === 0) return
        const name = displayName !== undefined && displayName !== null ? String(displayName) : ""
        if (controller.transferMode === CallController.Blind)
            controller.requestBlindTransfer(destination, name)
        else
            controller.requestWarmTransfer(destination, name)
    }
    function fieldText() {
        const field = picker.findField()
        return field ? field.text : ""
    }
    function findField() {
        return destinationSlot.item ? destinationSlot.item.field : null
    }

    // The entrance: a fade while rising from 8 pixels below.
    opacity: animated ? 0 : 1
    transform: Translate { id: rise; y: picker.animated ? 8 : 0 }
    ParallelAnimation {
        id: entrance
        NumberAnimation {
            target: picker; property: "opacity"; from: 0; to: 1
            duration: 220; easing.type: Easing.OutCubic
        }
        NumberAnimation {
            target: rise; property: "y"; from: 8; to: 0
            duration: 220; easing.type: Easing.OutCubic
        }
    }
    Component.onCompleted: {
        if (animated) entrance.start()
        // The card takes the keyboard when it opens, so that Escape closes it even before a
        // field inside asks for the focus.
        if (!picker.activeFocus) picker.forceActiveFocus()
    }
    // Escape closes the card, wherever the keyboard is inside it; the transfer flow stays in the
    // controller.
    Keys.onEscapePressed: (event) => {
        if (!controller || !controller.transferPickerOpen) return
        event.accepted = true
        controller.toggleTransferPicker()
    }

    SpBoxShadow {
        anchors.fill: card
        anchors.margins: -padding
        radius: card.radius
        shadows: SpTheme.softShadow
    }

    Rectangle {
        id: card
        objectName: "transfer-picker-card"
        width: parent.width
        height: Math.min(picker.maximumHeight, body.implicitHeight + 2 * scroller.anchors.margins)
        radius: 16
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border

        Flickable {
            id: scroller
            objectName: "transfer-picker-scroller"
            anchors.fill: parent
            anchors.margins: 14
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Item {
                id: body
                width: scroller.width
                implicitHeight: transferringSlot.current ? transferringSlot.implicitHeight
                              : modeSlot.current ? modeSlot.implicitHeight
                              : progressSlot.current ? progressSlot.implicitHeight
                              : destinationSlot.implicitHeight

                ContentSlot {
                    id: transferringSlot
                    name: "transferring"
                    sourceComponent: TransferMessage {
                        objectName: "transfer-in-progress"
                        width: body.width
                        message: "Transferring caller\u2026"
                    }
                }
                ContentSlot {
                    id: modeSlot
                    name: "modeChoice"
                    sourceComponent: modeChoice
                }
                ContentSlot {
                    id: progressSlot
                    name: "warmProgress"
                    sourceComponent: warmProgress
                }
                ContentSlot {
                    id: destinationSlot
                    name: "destination"
                    sourceComponent: destination
                }
            }
        }
    }

    // One of the card's contents: present while it is the chosen one and while it fades out.
    component ContentSlot: Loader {
        required property string name
        readonly property bool current: picker.content === name
        width: body.width
        opacity: current ? 1 : 0
        visible: opacity > 0
        active: current || opacity > 0
        enabled: current
        Behavior on opacity {
            enabled: picker.animated
            NumberAnimation { duration: 180 }
        }
    }

    Component {
        id: modeChoice
        Column {
            objectName: "transfer-mode-picker"
            width: body.width
            spacing: 10

            TransferHeading {
                width: parent.width
                title: "TRANSFER CALL"
                subtitle: "Choose how to transfer the caller."
            }
            TransferModeTile {
                objectName: "transfer-mode-blind"
                width: parent.width
                icon: "arrow-right"
                title: "Blind transfer"
                subtitle: "Send the caller immediately."
                iconColor: SpTheme.colors.accentStrong
                iconBackground: SpTheme.colors.accentSoft
                action: () => picker.controller.chooseTransferMode(CallController.Blind)
            }
            TransferModeTile {
                objectName: "transfer-mode-warm"
                width: parent.width
                icon: "conversation"
                title: "Warm transfer"
                subtitle: "Talk to the destination first."
                iconColor: SpTheme.colors.onWarningSoft
                iconBackground: SpTheme.colors.warningSoft
                action: () => picker.controller.chooseTransferMode(CallController.Warm)
            }
        }
    }

    Component {
        id: destination
        Column {
            id: target
            objectName: picker.warm ? "warm-transfer-target" : "blind-transfer-target"
            width: body.width
            spacing: 10

            property alias field: input
            ContactMatchesModel {
                id: matches
                contacts: picker.contacts
                query: input.text
                rule: ContactMatchesModel.Transfer
            }

            // Every change of the field: the controller keeps the text, the list starts over.
            function filterContacts(text) {
                if (picker.controller) picker.controller.transferQuery = text
                if (list.visible) list.positionViewAtBeginning()
            }

            TransferHeading {
                width: parent.width
                title: picker.warm ? "WARM TRANSFER" : "BLIND TRANSFER"
                subtitle: picker.warm ? "The caller will be held while you consult."
                                      : "The caller will be transferred immediately."
            }
            TransferMessage {
                objectName: "transfer-error"
                width: parent.width
                visible: message.length > 0
                message: picker.controller ? picker.controller.transferError : ""
                error: true
            }

            Rectangle {
                id: fieldBox
                objectName: "transfer-target-field"
                width: parent.width
                height: 38
                radius: 10
                color: SpTheme.colors.surfaceAlt
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
                opacity: input.enabled ? 1 : 0.55

                SpIcon {
                    id: searchGlyph
                    anchors.left: parent.left
                    anchors.leftMargin: 11
                    anchors.verticalCenter: parent.verticalCenter
                    width: 15
                    height: 15
                    size: 15
                    name: "search"
                    color: SpTheme.colors.textSecondary
                }
                TextInput {
                    id: input
                    // Bounded: every keystroke lays out and draws the whole text.
                    maximumLength: 256
                    objectName: "transfer-target-input"
                    anchors.left: searchGlyph.right
                    anchors.leftMargin: 8
                    anchors.right: clear.visible ? clear.left : parent.right
                    anchors.rightMargin: clear.visible ? 2 : 12
                    anchors.verticalCenter: parent.verticalCenter
                    clip: true
                    selectByMouse: true
                    enabled: !picker.busy
                    color: SpTheme.colors.textPrimary
                    selectionColor: SpTheme.colors.accentSoft
                    selectedTextColor: SpTheme.colors.onAccentSoft
                    font: SpTheme.monoStyle(undefined, 13).font
                    EnterKey.type: Qt.EnterKeyGo
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Search contacts or enter a number"
                    Component.onCompleted: {
                        text = picker.controller ? picker.controller.transferQuery : ""
                        forceActiveFocus()
                    }
                    onTextEdited: target.filterContacts(text)
                    Keys.onReturnPressed: picker.submit()
                    Keys.onEnterPressed: picker.submit()
                }
                SpText {
                    objectName: "transfer-target-hint"
                    anchors.fill: input
                    verticalAlignment: Text.AlignVCenter
                    visible: input.text.length === 0 && input.preeditText.length === 0
                    text: "Search contacts or enter a number"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(12.5, 500)
                    Accessible.ignored: true
                }
                Item {
                    id: clear
                    objectName: "transfer-target-clear"
                    anchors.right: parent.right
                    anchors.rightMargin: 5
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    visible: input.text.length > 0
                    enabled: input.enabled

                    Accessible.role: Accessible.Button
                    Accessible.name: "Clear search"
                    Accessible.onPressAction: clear.run()
                    function run() {
                        input.clear()
                        target.filterContacts("")
                    }

                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: SpTheme.colors.textPrimary
                        opacity: clearTouch.pressed ? 0.10 : 0
                    }
                    SpIcon {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        size: 14
                        name: "close"
                        color: SpTheme.colors.textSecondary
                    }
                    MouseArea {
                        id: clearTouch
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: clear.run()
                    }
                    SpToolTip {
                        text: "Clear search"
                        visible: clearTouch.containsMouse
                    }
                }
            }

            Item {
                width: parent.width
                height: 36

                SpButton {
                    id: back
                    objectName: "transfer-back"
                    anchors.left: parent.left
                    variant: "text"
                    text: "Back"
                    enabled: !picker.busy
                    onClicked: picker.controller.showTransferModes()
                }
                SpButton {
                    objectName: "transfer-submit"
                    anchors.left: back.right
                    anchors.leftMargin: 8
                    anchors.right: parent.right
                    variant: "filled"
                    text: picker.warm ? "Start consult" : "Transfer now"
                    icon: picker.warm ? "phone-in-talk" : "arrow-right"
                    enabled: input.text.trim().length > 0 && !picker.busy && picker.controllable
                    onClicked: picker.submit()
                }
            }

            SpText {
                objectName: "transfer-contact-count"
                width: parent.width
                text: "CONTACTS (" + matches.count + ")"
                color: SpTheme.colors.textMuted
                font: SpTheme.font(10.5, 700, 0.8)
            }

            Item {
                objectName: "transfer-contact-box"
                width: parent.width
                height: DesktopTransferPickerRules.listHeight(matches.count)

                SpText {
                    objectName: "transfer-no-contacts"
                    anchors.centerIn: parent
                    visible: matches.count === 0
                    text: "No matching contacts"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(12.5, 500)
                }
                ListView {
                    id: list
                    objectName: "transfer-contact-list"
                    anchors.fill: parent
                    visible: matches.count > 0
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: matches
                    ScrollBar.vertical: ScrollBar {
                        objectName: "transfer-contact-scrollbar"
                        policy: matches.count > 4 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    }
                    delegate: TransferContactRow {
                        width: ListView.view.width - (matches.count > 4 ? 10 : 0)
                        contact: ({id: model.id, name: model.name, extension: model.extension,
                                   initials: model.initials})
                        warm: picker.warm
                        available: !picker.busy && picker.controllable
                        onChosen: picker.submit(model.extension, model.name)
                    }
                }
            }
        }
    }

    Component {
        id: warmProgress
        Column {
            objectName: "warm-transfer-progress"
            width: body.width
            spacing: 10

            readonly property var controller: picker.controller
            readonly property int phase: controller ? controller.transferPhase : CallController.TransferIdle
            readonly property bool connected: phase === CallController.ConsultConnected
            readonly property bool completing: phase === CallController.Completing
            readonly property bool hasConsult: controller !== null && controller.hasConsultTransferSession
            readonly property var badge: DesktopTransferPickerRules.badge(phase)

            TransferHeading {
                width: parent.width
                title: "WARM TRANSFER"
                subtitle: parent.hasConsult
                    ? parent.controller.consultName + " \u00b7 " + parent.controller.consultNumber
                    : "Preparing the consult call."
            }
            Rectangle {
                objectName: "warm-transfer-badge"
                width: badgeText.implicitWidth + 20
                height: 24
                radius: height / 2
                color: SpTheme.colors[parent.badge.fill]
                readonly property string text: parent.badge.text

                SpText {
                    id: badgeText
                    anchors.centerIn: parent
                    text: parent.text
                    color: SpTheme.colors[parent.parent.badge.foreground]
                    font: SpTheme.font(11.5, 700)
                }
            }
            TransferMessage {
                objectName: "transfer-error"
                width: parent.width
                visible: message.length > 0
                message: parent.controller ? parent.controller.transferError : ""
                error: true
            }
            TransferSoftButton {
                objectName: "transfer-end-consult"
                width: parent.width
                text: "End consult"
                icon: "call-end"
                enabled: !parent.completing
                onClicked: picker.controller.cancelWarmTransfer()
            }
            SpButton {
                objectName: "transfer-switch-leg"
                width: parent.width
                visible: parent.connected
                variant: "outlined"
                icon: "swap"
                text: parent.controller && parent.controller.activeTransferLeg === CallController.PrimaryLeg
                      ? "Return to consult" : "Return to caller"
                enabled: parent.controller !== null && parent.controller.canSwitchTransferLeg
                onClicked: picker.controller.switchTransferLeg()
            }
            SpButton {
                objectName: "transfer-complete"
                width: parent.width
                variant: "filled"
                icon: "check"
                text: "Complete transfer"
                enabled: parent.connected && parent.controller !== null && !parent.controller.holdPending
                onClicked: picker.controller.requestWarmTransferCompletion()
            }
            TransferMessage {
                objectName: "transfer-wait-note"
                width: parent.width
                visible: parent.hasConsult && !parent.connected
                message: "Wait for the consult call to connect before switching calls."
            }
        }
    }
}
