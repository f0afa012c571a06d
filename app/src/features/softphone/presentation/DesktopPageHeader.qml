import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The band above every section: the title (and subtitle on its baseline), the queue group for a
// queue agent, and the header dialer's 300-wide slot: on the title's line from an inner width of
// 880, centred below it (12 lower) when narrower. At least 72 high, a rule along its bottom.
Rectangle {
    id: header

    property string title
    property string subtitle
    property QtObject controller
    property SpSnackBarHost snackBars
    // The header dialer's part; placed into the slot when given.
    property Item dialer
    property real horizontalPadding: 32
    property real verticalPadding: 16
    readonly property alias geometry: geometry
    readonly property alias dialerSlot: slot

    objectName: "desktop-page-header"
    color: "transparent"
    implicitHeight: Math.max(geometry.minimumHeight, content.height + 2 * verticalPadding)
    height: implicitHeight

    DesktopPageHeaderLayout {
        id: geometry
        innerWidth: header.width > 0 ? header.width - 2 * header.horizontalPadding : -1
    }

    Item {
        id: content
        x: header.horizontalPadding
        y: header.verticalPadding
        width: Math.max(0, header.width - 2 * header.horizontalPadding)
        height: geometry.narrow ? titleBlock.height + geometry.dialerTopGap + slot.height
                                : Math.max(titleBlock.height, slot.height)

        Column {
            id: titleBlock
            objectName: "desktop-page-header-title-block"
            width: geometry.titleWidth
            spacing: 8

            Row {
                id: titleLine
                width: parent.width
                spacing: 12
                SpText {
                    id: titleText
                    objectName: "desktop-page-header-title"
                    text: header.title
                    textStyle: SpTheme.headlineMedium
                    width: Math.min(implicitWidth, titleLine.width)
                }
                SpText {
                    objectName: "desktop-page-header-subtitle"
                    visible: header.subtitle !== ""
                    anchors.baseline: titleText.baseline
                    width: Math.max(0, titleLine.width - titleText.width - 12)
                    text: header.subtitle
                    color: SpTheme.colors.textMuted
                    font: SpTheme.font(13, 500, 0)
                }
            }
            Row {
                objectName: "desktop-page-header-queue"
                visible: pill.model.shown
                spacing: 10
                SpText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Queue status"
                    color: SpTheme.colors.textSecondary
                    font: SpTheme.font(12, 600, 0)
                }
                QueueSessionPill {
                    id: pill
                    width: Math.min(implicitWidth, 420)
                    controller: header.controller
                    snackBars: header.snackBars
                }
            }
        }

        Item {
            id: slot
            objectName: "desktop-page-header-dialer-slot"
            x: geometry.dialerX
            y: geometry.narrow ? titleBlock.height + geometry.dialerTopGap : 0
            width: geometry.dialerWidth
            height: header.dialer ? header.dialer.implicitHeight : 0
        }
    }

    onDialerChanged: if (dialer) dialer.parent = slot

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: SpTheme.colors.border
    }
}
