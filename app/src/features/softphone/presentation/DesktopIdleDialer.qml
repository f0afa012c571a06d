import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The field in which the user dials a number or looks a person up by name, with its ranked
// matches from the company directory, the cloud directory and the call history. In the "header"
// presentation it is the page header's compact search field with its matches in a floating panel
// below; in the "keypad" presentation it heads the dial pad, whose keys type into it, and shows its
// matches over the pad. Its rules and state are the DialerModel's; this file lays them out.
//
//   DesktopIdleDialer {
//       presentation: DesktopDialerPresentation.Keypad
//       controller: calls          // the CallController
//       session: sessionController // the directory, the history and the cloud directory
//       onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
//       onViewCloudMatches: (query) => desktop.viewCloudMatches(query)
//   }
FocusScope {
    id: dialer

    property var controller: null
    property var session: null
    property int presentation: DesktopDialerPresentation.Header
    readonly property bool header: presentation === DesktopDialerPresentation.Header
    readonly property alias model: dialerModel
    readonly property alias field: fieldInput
    readonly property alias results: resultsPopup
    readonly property string prefix: dialerModel.prefix

    signal call(string name, string number, string initials)
    signal viewCloudMatches(string query)

    implicitWidth: 300
    // A dialer taken out of view (another section) closes its matches; its text stays.
    onVisibleChanged: if (!visible) dialerModel.dismissResults()
    implicitHeight: header ? 38 : (padLoader.item ? padLoader.item.implicitHeight : 0)

    DialerModel {
        id: dialerModel
        controller: dialer.controller
        sessionController: dialer.session
        presentation: dialer.presentation
        composing: fieldInput.inputMethodComposing
        onCallRequested: (name, number, initials) => dialer.call(name, number, initials)
        onViewCloudMatchesRequested: (query) => dialer.viewCloudMatches(query)
        onFocusRequested: (focus) => {
            if (focus) fieldInput.forceActiveFocus()
            else fieldInput.focus = false
        }
        onScrollToTopRequested: if (panelLoader.item) panelLoader.item.list.contentY = 0
        onTextChanged: if (fieldInput.text !== dialerModel.text) fieldInput.text = dialerModel.text
        onResultsChanged: dialer.syncResults()
    }

    // Down and Up move the highlight; the list follows once the frame has laid it out.
    function move(delta) {
        const index = dialerModel.moveSelection(delta)
        if (index >= 0) Qt.callLater(dialer.reveal, index)
    }
    function reveal(index) {
        const panel = panelLoader.item
        if (!panel || !resultsPopup.visible) return
        const list = panel.list
        list.contentY = dialerModel.scrollTarget(index, list.contentY, list.height,
                                                 list.contentHeight)
    }
    function syncResults() {
        if (dialerModel.resultsVisible) {
            if (!resultsPopup.visible) resultsPopup.open()
        } else if (resultsPopup.visible) {
            resultsPopup.close()
        }
    }
    // The selection as base and extent (the base stays where the selection began).
    function selectionBase() {
        return fieldInput.cursorPosition === fieldInput.selectionStart ? fieldInput.selectionEnd
                                                             : fieldInput.selectionStart
    }

    // ---- the field, in the look of its presentation
    Rectangle {
        id: fieldBox
        objectName: dialer.prefix + "-dial-field"
        width: dialer.header ? dialer.width : (parent ? parent.width : dialer.width)
        height: dialer.header ? 38 : 66
        radius: dialer.header ? height / 2 : 0
        color: dialer.header ? SpTheme.colors.surfaceAlt : "transparent"
        border.width: dialer.header && fieldInput.activeFocus ? 1 : 0
        border.color: SpTheme.colors.accent

        SpIcon {
            id: searchIcon
            visible: dialer.header
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            name: "search"
            size: 16
            width: 16
            height: 16
            color: SpTheme.colors.textMuted
        }

        TextInput {
            id: fieldInput
            objectName: dialer.prefix + "-dial-input"
            anchors.left: dialer.header ? searchIcon.right : parent.left
            anchors.leftMargin: dialer.header ? 10 : 8
            anchors.right: dialer.header ? clearButton.left : parent.right
            anchors.rightMargin: dialer.header ? 6 : 8
            anchors.verticalCenter: parent.verticalCenter
            enabled: !dialerModel.callExists
            activeFocusOnTab: true
            // Every keystroke lays out and draws the whole text: bounded, a keystroke costs the
            // same at any length (a dial string or a name to look up is far shorter).
            maximumLength: 256
            clip: true
            selectByMouse: true
            color: SpTheme.colors.textPrimary
            selectionColor: SpTheme.colors.accentSoft
            selectedTextColor: SpTheme.colors.textPrimary
            horizontalAlignment: dialer.header ? TextInput.AlignLeft : TextInput.AlignHCenter
            font: dialer.header ? SpTheme.font(13, 500)
                                : SpTheme.monoStyle(SpTheme.colors.textPrimary, 24, 300).font
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: "Dial a name or number"
            Accessible.role: Accessible.EditableText

            onTextEdited: {
                const edit = dialerModel.format(text, dialer.selectionBase(), cursorPosition,
                                                inputMethodComposing)
                if (edit.text !== text) {
                    text = edit.text
                    select(edit.selectionBase, edit.selectionExtent)
                }
            }
            onTextChanged: dialerModel.text = text

            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Down) {
                    event.accepted = true
                    dialer.move(1)
                } else if (event.key === Qt.Key_Up) {
                    event.accepted = true
                    dialer.move(-1)
                } else if (event.key === Qt.Key_Escape) {
                    event.accepted = true
                    if (dialer.header) dialerModel.clearQuery()
                    else dialerModel.dismissResults()
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    event.accepted = true
                    dialerModel.submit()
                }
            }

            SpText {
                objectName: dialer.prefix + "-dial-hint"
                anchors.fill: parent
                visible: fieldInput.text.length === 0 && fieldInput.preeditText.length === 0
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: dialer.header ? Text.AlignLeft : Text.AlignHCenter
                text: "Dial a name or number"
                font: dialer.header ? SpTheme.font(13, 500)
                                    : SpTheme.monoStyle(SpTheme.colors.textMuted, 18, 300).font
                color: SpTheme.colors.textMuted
            }
        }

        SpRoundIconButton {
            id: clearButton
            objectName: "header-dial-clear"
            visible: dialer.header && fieldInput.text.length > 0
            anchors.right: parent.right
            anchors.rightMargin: 5
            anchors.verticalCenter: parent.verticalCenter
            width: visible ? size : 0
            size: 28
            icon: "close"
            label: "Clear dial search"
            action: !dialerModel.callExists ? function() { dialerModel.clearQuery() } : null
            background: "transparent"
            foreground: SpTheme.colors.textMuted
        }

        TapHandler {
            onTapped: dialerModel.tapField()
        }
    }

    // ---- the keypad presentation: the dial pad under the field, the field in its header slot
    Loader {
        id: padLoader
        active: !dialer.header
        width: dialer.width
        sourceComponent: DesktopDialPad {
            width: dialer.width
            controller: dialer.controller
            contacts: dialerModel.pickerContacts
            text: dialerModel.text
            input: fieldBox
            destination: dialerModel.destination
            callLabel: dialerModel.callLabel
            onDigit: (symbol) => {
                const cursor = dialerModel.appendDigit(symbol, fieldInput.selectionStart,
                                                       fieldInput.selectionEnd)
                if (cursor >= 0) fieldInput.cursorPosition = cursor
            }
            onBackspace: {
                const cursor = dialerModel.backspace(fieldInput.selectionStart, fieldInput.selectionEnd)
                if (cursor >= 0) fieldInput.cursorPosition = cursor
            }
            onDial: dialerModel.dialNumber()
        }
    }
    readonly property Item pad: padLoader.item

    // ---- a press outside the field, the pad and the panel takes the focus away (and closes the
    // matches). The matches' popup sees such presses only while it is open; this watches the
    // whole window while the field has the focus, without taking the press from what is under it.
    function pressedAt(scenePoint) {
        if (!fieldInput.activeFocus) return
        const members = [fieldBox, dialer.pad, resultsPopup.visible ? resultsPopup.contentItem : null]
        for (const member of members) {
            if (!member || !member.visible) continue
            const local = member.mapFromItem(null, scenePoint.x, scenePoint.y)
            if (local.x >= 0 && local.y >= 0 && local.x < member.width && local.y < member.height)
                return
        }
        dialerModel.tapOutside()
    }
    Item {
        parent: dialer.Window.window ? dialer.Window.window.contentItem : dialer
        anchors.fill: parent
        z: 1000000
        enabled: fieldInput.activeFocus
        PointHandler {
            acceptedButtons: Qt.AllButtons
            onActiveChanged: if (active) dialer.pressedAt(point.scenePosition)
        }
    }

    // ---- the matches: under the header field, or over the pad from 78 pixels down. A press
    // outside the field, the pad and the panel closes them.
    Popup {
        id: resultsPopup
        objectName: dialer.prefix + "-contact-results-popup"
        parent: dialer.header ? fieldBox : dialer
        x: 0
        y: dialer.header ? fieldBox.height + 8 : 78
        width: dialer.header ? 300 : dialer.width
        padding: 0
        focus: false
        modal: false
        closePolicy: Popup.CloseOnPressOutsideParent
        background: null
        contentItem: Loader {
            id: panelLoader
            active: resultsPopup.visible
            sourceComponent: DialerResults { model: dialerModel }
        }
        onClosed: if (dialerModel.resultsVisible) dialerModel.tapOutside()
    }
}
