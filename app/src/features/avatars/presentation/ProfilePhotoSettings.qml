import QtQuick
import QtQuick.Layouts
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.ProfilePhoto

// The body of the "Profile photo" card: the round photo (the picked file's thumbnail, else the
// user's current photo or initials), "Your company photo", the file name or the accepted type,
// the buttons, a progress line while busy, and the card's message with "Retry" after a failed
// refresh.
Item {
    id: card

    property var controller: null
    property string initials: ""
    // Tests give their own file dialog through the model.
    readonly property alias model: model

    implicitWidth: 420
    implicitHeight: column.implicitHeight

    ProfilePhotoSettingsModel {
        id: model
        controller: card.controller
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            Item {
                id: photo
                objectName: "profile-photo-avatar"
                Layout.alignment: Qt.AlignTop
                implicitWidth: 64
                implicitHeight: 64

                Image {
                    objectName: "profile-photo-preview"
                    anchors.fill: parent
                    visible: model.picked
                    source: model.preview
                    sourceSize: Qt.size(64, 64)
                    fillMode: Image.PreserveAspectCrop
                    smooth: true
                }
                SpAvatar {
                    anchors.fill: parent
                    visible: !model.picked
                    size: 64
                    initials: card.initials
                    userId: model.userId
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4

                SpText {
                    Layout.fillWidth: true
                    textStyle: SpTheme.titleMedium
                    text: "Your company photo"
                }
                SpText {
                    objectName: "profile-photo-file"
                    Layout.fillWidth: true
                    color: SpTheme.colors.textSecondary
                    text: model.picked ? model.fileName : "PNG \u00b7 up to 5 MB"
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 8

                    SpButton {
                        objectName: "profile-photo-choose"
                        variant: "outlined"
                        icon: "upload"
                        text: model.chooseLabel
                        enabled: !model.busy && model.available
                        onClicked: model.choose()
                    }
                    SpButton {
                        objectName: "profile-photo-save"
                        visible: model.picked
                        variant: "filled"
                        text: "Save photo"
                        enabled: !model.busy
                        onClicked: model.save()
                    }
                    SpButton {
                        objectName: "profile-photo-cancel"
                        visible: model.picked
                        variant: "text"
                        text: "Cancel"
                        enabled: !model.busy
                        onClicked: model.cancel()
                    }
                    SpButton {
                        objectName: "profile-photo-remove"
                        visible: !model.picked && model.hasPhoto
                        variant: "text"
                        danger: true
                        text: "Remove"
                        enabled: !model.busy
                        onClicked: model.remove()
                    }
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: model.busy
            spacing: 6

            SpProgressBar {
                objectName: "profile-photo-progress"
                Layout.fillWidth: true
                running: model.busy
            }
            SpText {
                objectName: "profile-photo-busy"
                color: SpTheme.colors.textSecondary
                text: model.saving ? "Saving photo\u2026" : "Opening photo\u2026"
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: model.message.length > 0
            spacing: 8

            SpText {
                objectName: "profile-photo-message"
                Layout.fillWidth: true
                maximumLineCount: 3
                wrapMode: Text.Wrap
                color: model.messageIsError ? SpTheme.colors.danger : SpTheme.colors.success
                text: model.message
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            SpButton {
                objectName: "profile-photo-retry"
                visible: model.showRetry
                variant: "text"
                text: "Retry"
                onClicked: model.retry()
            }
        }
    }
}
