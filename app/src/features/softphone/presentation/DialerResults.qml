import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The match panel: a raised card with the heading and count, the cloud search's progress or
// error (with Retry), "No matching contacts", the list of 56-pixel entries (56 to 280 pixels
// tall, its thumb always shown from six matches), and "View all cloud matches".
Rectangle {
    id: panel

    property var model: null
    readonly property string prefix: model ? model.prefix : "header"
    readonly property alias list: list
    readonly property int matchCount: model ? model.matchCount : 0

    objectName: prefix + "-contact-results"
    radius: 14
    color: SpTheme.colors.surface
    border.width: 1
    border.color: SpTheme.colors.border
    implicitHeight: content.height + 16

    // Elevation 8: a soft shadow under the card.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: -8
        anchors.leftMargin: 2
        anchors.rightMargin: 2
        radius: parent.radius + 2
        color: "#000000"
        opacity: SpTheme.dark ? 0.35 : 0.12
    }

    Column {
        id: content
        x: 0
        y: 8
        width: parent.width
        spacing: 6

        SpText {
            objectName: panel.prefix + "-contact-results-heading"
            x: 16
            width: parent.width - 32
            text: panel.model ? panel.model.heading : ""
            color: SpTheme.colors.textMuted
            font: SpTheme.font(10, 700, 1)
        }
        SpText {
            objectName: panel.prefix + "-contact-results-loading"
            x: 16
            width: parent.width - 32
            visible: panel.model !== null && panel.model.cloudLoading
            text: "Searching cloud contacts\u2026"
            color: SpTheme.colors.textSecondary
            font: SpTheme.font(12, 500)
        }
        Item {
            x: 16
            width: parent.width - 32
            height: visible ? Math.max(errorText.implicitHeight, retry.implicitHeight) : 0
            visible: panel.model !== null && panel.model.cloudError !== ""
            SpText {
                id: errorText
                objectName: panel.prefix + "-contact-results-error"
                anchors.left: parent.left
                anchors.right: retry.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: panel.model ? panel.model.cloudError : ""
                color: SpTheme.colors.danger
                font: SpTheme.font(12, 500)
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
            SpButton {
                id: retry
                objectName: panel.prefix + "-contact-results-retry"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Retry"
                onClicked: panel.model.retryCloud()
            }
        }
        SpText {
            objectName: panel.prefix + "-contact-results-empty"
            x: 16
            width: parent.width - 32
            visible: panel.matchCount === 0 && panel.model !== null && !panel.model.cloudLoading
            text: "No matching contacts"
            color: SpTheme.colors.textSecondary
            font: SpTheme.font(13, 500)
        }
        ListView {
            id: list
            objectName: panel.prefix + "-contact-result-list"
            width: parent.width
            visible: panel.matchCount > 0
            height: visible && panel.model ? panel.model.listHeight(panel.matchCount) : 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: panel.model ? panel.model.matches : null
            delegate: DialerMatchEntry {
                required property var model
                width: list.width
                match: model
                prefix: panel.prefix
                onPicked: (key) => panel.model.callMatch(key)
            }
            ScrollBar.vertical: ScrollBar {
                objectName: panel.prefix + "-contact-result-scrollbar"
                policy: panel.matchCount >= 6 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }
        }
        SpButton {
            objectName: panel.prefix + "-view-cloud-matches"
            x: 16
            visible: panel.model !== null && panel.model.cloudEnabled
            text: "View all cloud matches"
            onClicked: panel.model.viewAllCloudMatches()
        }
    }
}
