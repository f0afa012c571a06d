import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The view of a three-way call, in place of the caller card while the conference flow runs: the
// step it is at, the original and the added caller (once connected every participant of the
// bridge, each with a hang-up), the search for the caller to add, and the steps the conference
// allows now. Full size in the on-call workspace; compact in the floating call card, where it
// also carries Mute, Keypad and Hold. It keeps no state but the search text: the flow is the
// conference's, the call controls the call controller's.
//
//   DesktopConferencePanel { controller: calls; contacts: directoryContacts; compact: true }
//
// `contacts`: maps with id, name, extension, initials and isHidden (contactsForQml).
FocusScope {
    id: panel

    property var controller: null
    property var contacts: []
    property bool compact: false
    readonly property alias model: conference

    objectName: "desktop-conference-panel"
    implicitWidth: compact ? 410 : 520
    implicitHeight: card.height

    DesktopConferenceModel {
        id: conference
        controller: panel.controller
    }

    SpBoxShadow {
        anchors.fill: card
        anchors.margins: -padding
        radius: card.radius
        shadows: SpTheme.softShadow
    }

    Rectangle {
        id: card
        objectName: "conference-card"
        width: parent.width
        height: content.implicitHeight + 2 * content.anchors.margins
        radius: 18
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border

        Column {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: panel.compact ? 16 : 20
            spacing: 12

            // 1. Title and subtitle beside the group glyph.
            Item {
                objectName: "conference-heading"
                width: parent.width
                height: Math.max(glyph.height, headingText.implicitHeight)

                Rectangle {
                    id: glyph
                    width: panel.compact ? 36 : 44
                    height: width
                    radius: width / 2
                    anchors.verticalCenter: parent.verticalCenter
                    color: SpTheme.colors.accentSoft
                    SpIcon {
                        anchors.centerIn: parent
                        width: glyph.width * 0.5
                        height: width
                        size: width
                        name: "users"
                        color: SpTheme.colors.accentStrong
                    }
                }
                Column {
                    id: headingText
                    anchors.left: glyph.right
                    anchors.leftMargin: 12
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    SpText {
                        objectName: "conference-title"
                        width: parent.width
                        text: conference.title
                        color: SpTheme.colors.textPrimary
                        font: SpTheme.font(panel.compact ? 15 : 18, 700)
                    }
                    SpText {
                        objectName: "conference-subtitle"
                        width: parent.width
                        visible: text.length > 0
                        text: conference.subtitle
                        color: SpTheme.colors.textSecondary
                        font: SpTheme.font(12.5, 500)
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                    }
                }
            }

            // 2. The busy bar.
            SpProgressBar {
                objectName: "conference-busy-bar"
                width: parent.width
                visible: conference.busyBar
                running: visible
            }

            // 3. The participants.
            Column {
                objectName: "conference-rows"
                width: parent.width
                spacing: 8
                Repeater {
                    model: conference.rows
                    ConferenceParticipantRow {
                        objectName: "conference-row-" + model.key
                        width: parent.width
                        name: model.name
                        detail: model.detail
                        status: model.status
                        icon: model.icon
                        removable: model.removable
                        removeTooltip: model.removeTooltip
                        removeAction: model.removeEnabled
                            ? () => conference.removeParticipant(model.key) : null
                    }
                }
            }

            // 4. The search for the caller to add, made when the phase comes so that it takes
            // the keyboard at once.
            Loader {
                id: search
                objectName: "conference-search"
                width: parent.width
                active: conference.searching
                visible: active
                sourceComponent: recipientSearch
            }

            // 5. The conference's message.
            Rectangle {
                objectName: "conference-message"
                width: parent.width
                visible: conference.message.length > 0
                height: messageText.implicitHeight + 20
                radius: 10
                color: SpTheme.colors.warningSoft
                SpText {
                    id: messageText
                    objectName: "conference-message-text"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    text: conference.message
                    color: SpTheme.colors.onWarningSoft
                    font: SpTheme.font(12.5, 500)
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                }
            }

            // 6. The compact panel's own call controls, with the digits below while open.
            Column {
                objectName: "conference-compact-controls"
                width: parent.width
                spacing: 10
                visible: panel.compact && conference.compactControls.count > 0

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    Repeater {
                        model: panel.compact ? conference.compactControls : []
                        ConferenceControl {
                            objectName: "conference-control-" + model.key
                            label: model.label
                            icon: model.icon
                            active: model.active
                            action: model.enabled ? () => conference.runControl(model.key) : null
                        }
                    }
                }
                Loader {
                    width: parent.width
                    active: panel.compact && panel.controller !== null
                            && panel.controller.keypadOpen
                    visible: active
                    sourceComponent: Column {
                        width: parent ? parent.width : 0
                        spacing: 10
                        DesktopDtmfHistory {
                            objectName: "conference-dtmf-history"
                            width: parent.width
                            controller: panel.controller
                        }
                        DesktopDtmfKeypad {
                            objectName: "conference-dtmf-keypad"
                            width: parent.width
                            controller: panel.controller
                        }
                    }
                }
            }

            // 7. Retry the setup.
            SpButton {
                objectName: "conference-retry"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: conference.retryShown
                variant: "outlined"
                icon: "refresh"
                text: "Retry conference setup"
                onClicked: conference.retry()
            }

            // 8. Back to the caller, and merge.
            Item {
                objectName: "conference-action-row"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: conference.actionRowShown
                width: Math.min(parent.width, conference.actionRowWidth)
                height: visible ? 38 : 0

                Row {
                    id: actions
                    anchors.fill: parent
                    spacing: 10
                    readonly property int count: (cancelButton.visible ? 1 : 0)
                                                 + (mergeButton.visible ? 1 : 0)
                    readonly property real share: count > 0
                        ? (width - spacing * (count - 1)) / count : 0

                    SpButton {
                        id: cancelButton
                        objectName: "conference-cancel"
                        visible: conference.cancelLabel.length > 0
                        width: actions.share
                        height: parent.height
                        variant: "outlined"
                        text: conference.cancelLabel
                        onClicked: conference.cancel()
                    }
                    SpButton {
                        id: mergeButton
                        objectName: "conference-merge"
                        visible: conference.mergeShown
                        enabled: conference.mergeEnabled
                        width: actions.share
                        height: parent.height
                        variant: "filled"
                        icon: "merge"
                        text: "Merge calls"
                        onClicked: conference.merge()
                    }
                }
            }

            // 9. End everything.
            ConferenceControl {
                objectName: "conference-end-all"
                anchors.horizontalCenter: parent.horizontalCenter
                danger: true
                icon: "call-end"
                label: "End all"
                action: conference.endAllEnabled ? () => conference.endAll() : null
            }
        }
    }

    Component {
        id: recipientSearch
        Column {
            id: searchColumn
            width: search.width
            spacing: 10

            readonly property string query: input.text.trim()
            ContactMatchesModel {
                id: matches
                contacts: panel.contacts
                query: input.text
                rule: ContactMatchesModel.Conference
            }

            Rectangle {
                objectName: "conference-recipient-field"
                width: parent.width
                height: 40
                radius: 10
                color: SpTheme.colors.surfaceAlt
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border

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
                    objectName: "conference-recipient-input"
                    anchors.left: searchGlyph.right
                    anchors.leftMargin: 8
                    anchors.right: callNumber.visible ? callNumber.left : parent.right
                    anchors.rightMargin: callNumber.visible ? 4 : 12
                    anchors.verticalCenter: parent.verticalCenter
                    clip: true
                    selectByMouse: true
                    color: SpTheme.colors.textPrimary
                    selectionColor: SpTheme.colors.accentSoft
                    selectedTextColor: SpTheme.colors.onAccentSoft
                    font: SpTheme.font(13, 500)
                    EnterKey.type: Qt.EnterKeyGo
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Search contacts or enter a number"
                    Component.onCompleted: forceActiveFocus()
                    Keys.onReturnPressed: conference.dial(text)
                    Keys.onEnterPressed: conference.dial(text)
                }
                SpText {
                    objectName: "conference-recipient-hint"
                    anchors.fill: input
                    verticalAlignment: Text.AlignVCenter
                    visible: input.text.length === 0 && input.preeditText.length === 0
                    text: "Search contacts or enter a number"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(12.5, 500)
                    Accessible.ignored: true
                }
                SpRoundIconButton {
                    id: callNumber
                    objectName: "conference-call-number"
                    anchors.right: parent.right
                    anchors.rightMargin: 5
                    anchors.verticalCenter: parent.verticalCenter
                    visible: searchColumn.query.length > 0
                    size: 30
                    icon: "phone"
                    label: "Call this number"
                    action: () => conference.dial(searchColumn.query)
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                || event.key === Qt.Key_Space) {
                            event.accepted = true
                            conference.dial(searchColumn.query)
                        }
                    }
                }
            }

            SpButton {
                objectName: "conference-call-query"
                visible: searchColumn.query.length > 0
                variant: "text"
                icon: "dial-pad"
                text: "Call " + searchColumn.query
                onClicked: conference.dial(searchColumn.query)
            }

            Rectangle {
                objectName: "conference-recipient-box"
                width: parent.width
                height: conference.recipientListHeight(panel.compact)
                radius: 12
                color: "transparent"
                border.color: SpTheme.colors.border
                clip: true

                ListView {
                    id: list
                    objectName: "conference-recipient-list"
                    anchors.fill: parent
                    anchors.margins: 4
                    visible: count > 0
                    model: matches
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    delegate: Item {
                        id: line
                        // The row's roles: id, name, extension, initials.
                        readonly property var contact: model
                        objectName: "conference-contact-" + contact.id
                        width: ListView.view.width
                        height: 48
                        activeFocusOnTab: true

                        Accessible.role: Accessible.Button
                        Accessible.name: "Add " + contact.name
                        Accessible.onPressAction: line.choose()
                        Keys.onPressed: (event) => {
                            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Space) {
                                event.accepted = true
                                line.choose()
                            }
                        }
                        function choose() { conference.dial(contact.extension, contact.name) }

                        Rectangle {
                            anchors.fill: parent
                            radius: 8
                            color: SpTheme.colors.textPrimary
                            opacity: touch.pressed ? 0.10 : (touch.containsMouse ? 0.05 : 0)
                            border.width: line.activeFocus ? 2 : 0
                            border.color: SpTheme.colors.accent
                        }
                        SpAvatar {
                            id: face
                            anchors.left: parent.left
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            size: 32
                            initials: line.contact.initials
                            userId: line.contact.id
                        }
                        Column {
                            anchors.left: face.right
                            anchors.leftMargin: 10
                            anchors.right: addGlyph.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            SpText {
                                width: parent.width
                                text: line.contact.name
                                color: SpTheme.colors.textPrimary
                                font: SpTheme.font(13, 600)
                            }
                            SpText {
                                width: parent.width
                                text: line.contact.extension
                                textStyle: SpTheme.monoStyle(SpTheme.colors.textMuted, 11.5)
                            }
                        }
                        SpIcon {
                            id: addGlyph
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            size: 16
                            name: "user-plus"
                            color: SpTheme.colors.accentStrong
                        }
                        MouseArea {
                            id: touch
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: line.choose()
                        }
                    }
                }
                SpText {
                    objectName: "conference-no-matches"
                    anchors.centerIn: parent
                    visible: list.count === 0
                    text: "No matching contacts"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(12.5, 500)
                }
            }
        }
    }
}
