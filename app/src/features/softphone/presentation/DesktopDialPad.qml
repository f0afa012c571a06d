import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The dial-pad column of the call workspace: the 66-pixel header slot (the dialer's field or the
// typed number, "CALLING…" while dialing, the caller in a call), the call digits line in a call,
// twelve keys and the action row of the call's phase. In a call the keys send tones and the
// transfer picker opens over the pad. Keys are 56 pixels in a window under 800 high, else 67.
//
//   DesktopDialPad {
//       controller: calls; contacts: directory; text: typed; input: field
//       onDigit: (symbol) => ...; onBackspace: ...; onDial: ...
//   }
//
// `contacts`: maps as contactsForQml makes them (for the transfer picker).
Item {
    id: pad

    property var controller: null
    property var contacts: []
    property string text
    // The dialer's field for the header slot; the typed number is shown without one.
    property Item input: null
    // The dialer's destination, when a dialer heads the pad.
    property string destination
    // What the call button reads: the dialer's destination (a typed name has none, so the button
    // asks for a number), or the text for a pad without a dialer.
    property string callLabel: text
    property real windowHeight: Window.height
    readonly property bool shortWindow: windowHeight < 800
    readonly property real keySize: shortWindow ? 56 : 67
    readonly property real rowGap: shortWindow ? 10 : 14
    readonly property real keysTop: shortWindow ? 10 : 18
    readonly property int view: padModel.view
    readonly property bool inCall: view === DesktopDialPadModel.Active
    readonly property alias model: padModel
    readonly property alias slot: slot

    signal digit(string symbol)
    signal backspace()
    signal dial()

    objectName: "desktop-dial-pad"
    implicitWidth: 300
    implicitHeight: column.height

    DesktopDialPadModel {
        id: padModel
        controller: pad.controller
    }

    Column {
        id: column
        width: parent.width

        // ---- the header slot; a new content fades in sliding up from 16 % of its height
        Item {
            id: slot
            objectName: "dial-pad-header-slot"
            width: parent.width
            height: 66
            readonly property int content: pad.view
            property real fade: 1
            property real shift: 0

            Item {
                id: idleSlot
                anchors.fill: parent
                opacity: slot.fade
                transform: Translate { y: slot.shift }
                visible: slot.content === DesktopDialPadModel.Idle
                IdleNumberHeader {
                    anchors.fill: parent
                    visible: pad.input === null
                    text: pad.text
                }
            }
            Loader {
                id: callSlot
                anchors.fill: parent
                opacity: slot.fade
                transform: Translate { y: slot.shift }
                active: slot.content !== DesktopDialPadModel.Idle
                sourceComponent: slot.content === DesktopDialPadModel.Dialing ? dialingHeader
                                                                               : activeHeader
            }
            Component {
                id: dialingHeader
                DialingHeader { name: pad.controller ? pad.controller.sessionName : "" }
            }
            Component {
                id: activeHeader
                ActiveCallHeader {
                    identity: padModel.identity
                    status: padModel.status
                }
            }
            onContentChanged: slotEntrance.restart()
            ParallelAnimation {
                id: slotEntrance
                NumberAnimation {
                    target: slot
                    property: "fade"
                    from: 0
                    to: 1
                    duration: SpTheme.transitionDuration > 0 ? 300 : 0
                    easing.type: Easing.OutCubic
                }
                NumberAnimation {
                    target: slot
                    property: "shift"
                    from: slot.height * 0.16
                    to: 0
                    duration: SpTheme.transitionDuration > 0 ? 300 : 0
                    easing.type: Easing.OutCubic
                }
            }
        }

        Item {
            width: parent.width
            height: pad.inCall ? 10 : 0
        }
        Loader {
            objectName: "dial-pad-digits"
            width: parent.width
            active: pad.inCall
            visible: active
            sourceComponent: DesktopDtmfHistory { controller: pad.controller }
        }

        Item {
            width: parent.width
            height: pad.keysTop
        }
        Grid {
            id: keys
            objectName: "dial-pad-keys"
            anchors.horizontalCenter: parent.horizontalCenter
            columns: 3
            columnSpacing: 14
            rowSpacing: pad.rowGap

            Repeater {
                model: DesktopDtmfRules.keys
                DialKey {
                    required property var modelData
                    objectName: "home-keypad-" + modelData.symbol
                    symbol: modelData.symbol
                    letters: modelData.letters
                    diameter: pad.keySize
                    dtmf: pad.inCall
                    rules: padModel
                    enabled: pad.controller !== null
                             && (pad.inCall ? pad.controller.canControlCall
                                            : !pad.controller.hasSession)
                    onTapped: (symbol) => {
                        if (pad.inCall) pad.controller.pressDtmf(symbol)
                        else pad.digit(symbol)
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: pad.view === DesktopDialPadModel.Idle ? pad.rowGap : 2
        }
        Loader {
            id: actionRow
            objectName: "dial-pad-actions"
            width: parent.width
            sourceComponent: pad.view === DesktopDialPadModel.Active ? activeActions
                           : pad.view === DesktopDialPadModel.Dialing ? dialingActions
                                                                      : idleActions
        }
        Component {
            id: idleActions
            Item {
                implicitHeight: idle.height
                IdleDialActions {
                    id: idle
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: implicitWidth
                    height: implicitHeight
                    diameter: pad.keySize
                    rules: padModel
                    text: pad.text
                    callLabel: pad.callLabel
                    noSession: pad.controller !== null && !pad.controller.hasSession
                    canStartCall: pad.controller !== null && pad.controller.canStartCall
                    onBackspace: pad.backspace()
                    onDial: pad.dial()
                }
            }
        }
        Component {
            id: dialingActions
            DialingActions {
                onCancel: if (pad.controller) pad.controller.endCall()
            }
        }
        Component {
            id: activeActions
            ActiveCallActions {
                model: padModel
                shortWindow: pad.shortWindow
            }
        }
    }

    // The field sits in the header slot while no call is shown there.
    onInputChanged: if (input) input.parent = idleSlot

    // ---- the transfer picker over the pad, 2 pixels in from each side
    Loader {
        id: picker
        objectName: "dial-pad-transfer-picker"
        active: pad.inCall && pad.controller !== null && pad.controller.transferPickerOpen
        visible: active
        z: 5
        x: 2
        y: pad.shortWindow ? 104 : 126
        width: pad.width - 4
        height: Math.max(0, pad.height - y)
        sourceComponent: DesktopTransferPicker {
            controller: pad.controller
            contacts: pad.contacts
        }
    }
}
