import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The voicemail section: the filters "All", "New", "Listened", "Trash"; the list of the filter's
// messages; and the displayed message with its actions, player and transcript. Narrower than
// 760 px the list stands above the detail (40 % of the height, at most 200 px, then 16 px);
// otherwise beside it (30 % of the width, 280 to 420 px, then 24 px). Everything it shows comes
// from `model`, which it disposes when it goes.
Item {
    id: screen
    objectName: "voicemail"

    required property VoicemailScreenModel model
    readonly property var filterButtons: [
        { filter: VoicemailFilter.All, text: "All", key: "all" },
        { filter: VoicemailFilter.NewMessages, text: "New", key: "new" },
        { filter: VoicemailFilter.Listened, text: "Listened", key: "listened" },
        { filter: VoicemailFilter.Trash, text: "Trash", key: "trash" }
    ]

    Component.onDestruction: model.dispose()

    Row {
        id: filters
        objectName: "voicemail-filters"
        spacing: 8

        Repeater {
            model: screen.filterButtons
            delegate: SpButton {
                objectName: "voicemail-filter-" + modelData.key
                readonly property bool selected: screen.model.filter === modelData.filter
                variant: selected ? "filled" : "outlined"
                text: modelData.text
                Accessible.checkable: true
                Accessible.checked: selected
                onClicked: screen.model.setFilter(modelData.filter)
            }
        }
    }

    Item {
        id: body
        objectName: "voicemail-body"
        anchors.top: filters.bottom
        anchors.topMargin: 16
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        readonly property bool stacked: width < 760
        readonly property real listWidth: stacked ? width
                                                  : Math.min(Math.max(width * 0.3, 280), 420)
        readonly property real listHeight: stacked ? Math.min(Math.max(height * 0.4, 0), 200)
                                                   : height

        Item {
            id: listPane
            objectName: "voicemail-list"
            width: body.listWidth
            height: body.listHeight

            ListView {
                id: list
                objectName: "voicemail-list-view"
                anchors.fill: parent
                clip: true
                spacing: 4
                boundsBehavior: Flickable.StopAtBounds
                model: screen.model.visibleMessages
                keyNavigationEnabled: true
                activeFocusOnTab: count > 0
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                Keys.onReturnPressed: if (currentItem) screen.model.selectMessage(currentItem.messageId)
                Keys.onSpacePressed: if (currentItem) screen.model.selectMessage(currentItem.messageId)
                delegate: VoicemailListItem {
                    required property var model
                    width: ListView.view.width
                    message: model
                    onTapped: screen.model.selectMessage(message.id)
                }
            }
            SpText {
                objectName: "voicemail-empty-list"
                anchors.centerIn: parent
                visible: list.count === 0
                color: SpTheme.colors.textMuted
                text: "Nothing here"
            }
        }

        Item {
            id: detailPane
            objectName: "voicemail-detail"
            x: body.stacked ? 0 : body.listWidth + 24
            y: body.stacked ? body.listHeight + 16 : 0
            width: body.stacked ? body.width : body.width - body.listWidth - 24
            height: body.stacked ? body.height - body.listHeight - 16 : body.height

            SpText {
                objectName: "voicemail-empty-detail"
                anchors.centerIn: parent
                visible: !screen.model.hasDisplayed
                color: SpTheme.colors.textMuted
                text: "No voicemails"
            }

            Flickable {
                id: detailScroll
                objectName: "voicemail-detail-scroll"
                anchors.fill: parent
                visible: screen.model.hasDisplayed
                clip: true
                contentWidth: width
                contentHeight: detail.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                VoicemailDetail {
                    id: detail
                    width: detailScroll.width
                    model: screen.model
                    onDeleteAsked: screen.model.deleteDisplayed()
                }
            }
        }
    }

    Dialog {
        id: confirmDelete
        objectName: "voicemail-delete-dialog"
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 24
        background: Rectangle {
            radius: 16
            color: SpTheme.colors.surface
            border.width: 1
            border.color: SpTheme.colors.border
        }
        header: SpText {
            objectName: "voicemail-delete-title"
            leftPadding: 24
            rightPadding: 24
            topPadding: 24
            textStyle: SpTheme.titleMedium
            text: "Delete voicemail permanently?"
        }
        contentItem: SpText {
            objectName: "voicemail-delete-text"
            wrapMode: Text.Wrap
            maximumLineCount: 4
            text: screen.model.confirmDeleteText
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            spacing: 8
            rightPadding: 24
            bottomPadding: 20
            SpButton {
                objectName: "voicemail-delete-confirm"
                variant: "filled"
                danger: true
                text: "Delete"
                onClicked: screen.model.answerDeleteConfirmation(true)
            }
            SpButton {
                objectName: "voicemail-delete-cancel"
                variant: "text"
                text: "Cancel"
                onClicked: screen.model.answerDeleteConfirmation(false)
            }
        }
        onOpened: footer.children[1].forceActiveFocus()
        // Escape, a press outside, or any other way the dialog closes: nothing is deleted.
        onClosed: if (screen.model.confirmingDelete) screen.model.answerDeleteConfirmation(false)
    }
    Connections {
        target: screen.model
        function onConfirmationChanged() {
            if (screen.model.confirmingDelete && !confirmDelete.visible) confirmDelete.open()
            else if (!screen.model.confirmingDelete && confirmDelete.visible) confirmDelete.close()
        }
    }

    // A message in the list: avatar, the unread dot, the caller (heavier when unread), the date
    // and the length at the right. `message` is the row of the messages model.
    component VoicemailListItem: Rectangle {
        id: item
        property var message: ({})
        readonly property string messageId: message.id
        signal tapped()

        objectName: "voicemail-item-" + message.id
        height: 64
        radius: 12
        color: message.selected ? SpTheme.colors.accentSoft
                                : (hover.hovered ? SpTheme.colors.surfaceAlt : "transparent")
        border.width: ListView.isCurrentItem && ListView.view.activeFocus ? 2 : 0
        border.color: SpTheme.colors.accent

        Accessible.role: Accessible.ListItem
        Accessible.name: message.callerName + ", " + message.date
        Accessible.selected: message.selected

        SpAvatar {
            id: avatar
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            size: 40
            initials: item.message.initials
            phoneNumber: item.message.callerNumber
        }
        Rectangle {
            id: dot
            objectName: "voicemail-unread-dot"
            visible: item.message.unread
            anchors.left: avatar.right
            anchors.leftMargin: 12
            y: nameText.y + (nameText.height - height) / 2
            width: 8
            height: 8
            radius: 4
            color: SpTheme.colors.accent
        }
        SpText {
            id: nameText
            objectName: "voicemail-item-name"
            anchors.left: item.message.unread ? dot.right : avatar.right
            anchors.leftMargin: item.message.unread ? 6 : 12
            anchors.right: durationText.left
            anchors.rightMargin: 8
            y: 13
            textStyle: SpTheme.titleMedium
            font: SpTheme.font(14, item.message.unread ? 700 : 500)
            text: item.message.callerName
        }
        SpText {
            objectName: "voicemail-item-date"
            anchors.left: avatar.right
            anchors.leftMargin: 12
            anchors.right: durationText.left
            anchors.rightMargin: 8
            anchors.top: nameText.bottom
            anchors.topMargin: 2
            font: SpTheme.font(12)
            color: SpTheme.colors.textSecondary
            text: item.message.date
        }
        SpText {
            id: durationText
            objectName: "voicemail-item-duration"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            textStyle: SpTheme.monoStyle(undefined, 12)
            text: item.message.duration
        }
        HoverHandler { id: hover }
        TapHandler { onTapped: item.tapped() }
    }

    // The displayed message: header with its actions, the retry button, the player and the
    // transcript.
    component VoicemailDetail: Column {
        id: pane
        property VoicemailScreenModel model
        signal deleteAsked()
        spacing: 20

        Item {
            objectName: "voicemail-detail-header"
            width: pane.width
            height: 56

            SpAvatar {
                id: bigAvatar
                objectName: "voicemail-detail-avatar"
                size: 56
                initials: pane.model.initials
                phoneNumber: pane.model.callerNumber
            }
            Column {
                anchors.left: bigAvatar.right
                anchors.leftMargin: 16
                anchors.right: actions.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                SelectableText {
                    objectName: "voicemail-detail-name"
                    width: parent.width
                    textStyle: SpTheme.titleLarge
                    text: pane.model.callerName
                }
                SelectableText {
                    objectName: "voicemail-detail-subtitle"
                    width: parent.width
                    textStyle: SpTheme.bodyMedium
                    text: pane.model.callerNumber + " \u00b7 " + pane.model.dateLabel
                }
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                ScreenIconButton {
                    objectName: "voicemail-call"
                    visible: !pane.model.inTrash
                    size: 40
                    icon: "phone"
                    label: "Call " + pane.model.callerName
                    action: function() { pane.model.callBack() }
                }
                ScreenIconButton {
                    objectName: pane.model.unread ? "voicemail-mark-listened" : "voicemail-mark-new"
                    visible: !pane.model.inTrash
                    size: 40
                    icon: pane.model.unread ? "mark-read" : "mark-unread"
                    label: pane.model.unread ? "Mark listened" : "Mark as new"
                    action: function() { pane.model.toggleListened() }
                }
                ScreenIconButton {
                    objectName: "voicemail-delete"
                    visible: !pane.model.inTrash
                    size: 40
                    icon: "trash"
                    label: "Delete voicemail"
                    background: SpTheme.colors.dangerSoft
                    foreground: SpTheme.colors.danger
                    action: function() { pane.deleteAsked() }
                }
                ScreenIconButton {
                    objectName: "voicemail-restore"
                    visible: pane.model.inTrash
                    size: 40
                    icon: "restore"
                    label: "Restore voicemail"
                    action: function() { pane.model.restoreDisplayed() }
                }
                ScreenIconButton {
                    objectName: "voicemail-delete-forever"
                    visible: pane.model.inTrash
                    size: 40
                    icon: "trash"
                    label: "Delete forever"
                    background: SpTheme.colors.dangerSoft
                    foreground: SpTheme.colors.danger
                    action: function() { pane.deleteAsked() }
                }
            }
        }

        SpButton {
            objectName: "retry-voicemail"
            visible: pane.model.showRetry
            enabled: !pane.model.loading
            variant: "text"
            icon: "refresh"
            text: "Retry loading voicemail"
            onClicked: pane.model.retry()
        }

        Item {
            objectName: "voicemail-player"
            width: pane.width
            height: 52

            ScreenIconButton {
                id: playButton
                objectName: "voicemail-play"
                size: 52
                // The loading state while the details load, while the audio is set up in the
                // player, and from a press of play until the sound is heard.
                readonly property bool waiting: pane.model.loading || pane.model.preparingAudio
                readonly property bool live: waiting || pane.model.audioReady
                icon: waiting ? "hourglass"
                              : (pane.model.audioReady && pane.model.playing ? "pause" : "play")
                label: waiting ? "Loading voicemail audio"
                               : (pane.model.audioReady
                                  ? (pane.model.playing ? "Pause voicemail" : "Play voicemail")
                                  : "Voicemail audio unavailable")
                background: live ? SpTheme.colors.accent : SpTheme.colors.surfaceStrong
                foreground: live ? SpTheme.colors.onAccent : SpTheme.colors.textMuted
                // Greyed without audio, and announced disabled as drawn.
                action: live ? function() { pane.model.togglePlayback() } : null
            }
            Column {
                anchors.left: playButton.right
                anchors.leftMargin: 16
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6

                Rectangle {
                    id: bar
                    objectName: "voicemail-progress"
                    width: parent.width
                    height: 5
                    radius: 2.5
                    color: SpTheme.colors.surfaceStrong
                    Rectangle {
                        objectName: "voicemail-progress-fill"
                        width: parent.width * pane.model.progress
                        height: parent.height
                        radius: parent.radius
                        color: SpTheme.colors.accent
                    }
                    // A taller press area than the 5 px bar, so it is easy to hit.
                    MouseArea {
                        objectName: "voicemail-progress-touch"
                        anchors.fill: parent
                        anchors.topMargin: -8
                        anchors.bottomMargin: -8
                        enabled: pane.model.audioReady
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onPressed: (mouse) => pane.model.seekTo(mouse.x / width)
                    }
                }
                SpText {
                    objectName: "voicemail-error"
                    width: parent.width
                    visible: pane.model.error.length > 0
                    color: SpTheme.colors.danger
                    font: SpTheme.font(12)
                    text: pane.model.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Item {
                    width: parent.width
                    height: positionText.height
                    SpText {
                        id: positionText
                        objectName: "voicemail-position"
                        textStyle: SpTheme.monoStyle(undefined, 12)
                        text: pane.model.positionText
                    }
                    SpText {
                        objectName: "voicemail-duration"
                        anchors.right: parent.right
                        textStyle: SpTheme.monoStyle(undefined, 12)
                        text: pane.model.durationText
                    }
                }
            }
        }

        Rectangle {
            objectName: "voicemail-transcript-box"
            width: pane.width
            height: transcriptColumn.implicitHeight + 32
            radius: 14
            color: SpTheme.colors.surfaceAlt
            border.width: 1
            border.color: SpTheme.colors.border

            Column {
                id: transcriptColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10

                Row {
                    spacing: 8
                    SpIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "voicemail"
                        size: 16
                        color: SpTheme.colors.textSecondary
                    }
                    SpText {
                        anchors.verticalCenter: parent.verticalCenter
                        font: SpTheme.font(11, 600, 0.8)
                        color: SpTheme.colors.textMuted
                        text: "TRANSCRIPT"
                    }
                }
                SelectableText {
                    objectName: "voicemail-transcript"
                    width: parent.width
                    visible: pane.model.transcript.length > 0
                    wrapMode: TextEdit.Wrap
                    color: SpTheme.colors.textPrimary
                    text: pane.model.transcript
                }
                SpText {
                    objectName: "voicemail-transcript-empty"
                    width: parent.width
                    visible: pane.model.transcript.length === 0 && pane.model.transcriptError.length === 0
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    font: Qt.font({ family: SpTheme.fontFamily, pixelSize: 13, italic: true })
                    color: SpTheme.colors.textMuted
                    text: pane.model.loading ? "Loading transcription\u2026"
                                             : "No transcription is available for this voicemail."
                }
                SpText {
                    objectName: "voicemail-transcript-error"
                    width: parent.width
                    visible: pane.model.transcript.length === 0 && pane.model.transcriptError.length > 0
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    color: SpTheme.colors.danger
                    text: pane.model.transcriptError
                }
            }
        }
    }
}
