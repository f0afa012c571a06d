import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The caller card of the on-call workspace: who the call is with, which way it went and how long
// it has run, over the directory's details of the caller. Every text from the call is plain text.
//
//   OnCallContactPanel { controller: calls; width: 480 }
Item {
    id: panel

    // The CallController: its session's name, number, initials, direction and details, and the
    // elapsed label.
    property QtObject controller: null

    readonly property string name: controller ? controller.sessionName : ""
    readonly property string number: controller ? controller.sessionNumber : ""
    readonly property string initials: controller ? controller.sessionInitials : ""
    readonly property int direction: controller ? controller.sessionDirection : CallController.NoDirection
    readonly property string context: controller ? controller.sessionContext : ""
    readonly property string email: controller ? controller.sessionEmail : ""
    readonly property string source: controller ? controller.sessionSource : ""
    readonly property string elapsed: controller ? controller.elapsedLabel : ""

    objectName: "on-call-contact-panel"
    implicitWidth: 480
    implicitHeight: content.implicitHeight + 48

    SpBoxShadow {
        anchors.fill: card
        anchors.margins: -padding
        radius: card.radius
        shadows: SpTheme.softShadow
    }
    Rectangle {
        id: card
        anchors.fill: parent
        radius: 18
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border
    }

    Column {
        id: content
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 20

        Item {
            width: parent.width
            implicitHeight: Math.max(avatar.height, identity.implicitHeight)
            height: implicitHeight

            SpAvatar {
                id: avatar
                objectName: "on-call-avatar"
                anchors.verticalCenter: parent.verticalCenter
                size: 64
                initials: panel.initials
                phoneNumber: panel.number
            }
            Column {
                id: identity
                anchors.left: avatar.right
                anchors.leftMargin: 16
                anchors.right: elapsedLabel.left
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                SpText {
                    objectName: "on-call-name"
                    width: parent.width
                    text: panel.name
                    textStyle: SpTheme.headlineMedium
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                SpText {
                    objectName: "on-call-direction"
                    width: parent.width
                    text: panel.number + " \u00B7 "
                          + (panel.direction === CallController.Inbound ? "Incoming call" : "Outgoing call")
                    color: SpTheme.colors.textSecondary
                    font: SpTheme.font(13, 500)
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
            }
            SpText {
                id: elapsedLabel
                objectName: "on-call-elapsed"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: panel.elapsed
                textStyle: SpTheme.monoStyle(SpTheme.colors.textPrimary, 15, 600)
                elide: Text.ElideNone
            }
        }

        Rectangle {
            objectName: "on-call-contact-information"
            width: parent.width
            implicitHeight: details.implicitHeight + 32
            height: implicitHeight
            radius: 12
            color: SpTheme.colors.surfaceAlt
            border.color: SpTheme.colors.border

            Column {
                id: details
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8

                SpText {
                    text: "CONTACT INFORMATION"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(11, 700, 0.8)
                }
                SpText {
                    objectName: "on-call-context"
                    visible: panel.context.length > 0
                    width: parent.width
                    text: panel.context
                    color: SpTheme.colors.textPrimary
                    font: SpTheme.font(13, 500)
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                }
                // Selectable, so that the address can be copied; plain text like every other.
                TextEdit {
                    objectName: "on-call-email"
                    visible: panel.email.length > 0
                    width: parent.width
                    text: panel.email
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnTab: visible
                    wrapMode: TextEdit.WrapAnywhere
                    color: SpTheme.colors.accentStrong
                    selectionColor: SpTheme.colors.accentSoft
                    selectedTextColor: SpTheme.colors.onAccentSoft
                    font: SpTheme.font(13, 500)
                }
                SpText {
                    objectName: "on-call-source"
                    width: parent.width
                    text: panel.source.length > 0 ? panel.source : "Call information"
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(12, 500)
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
            }
        }
    }
}
