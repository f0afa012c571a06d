import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The feature codes section: the platform's star codes in five cards, at most 1000 px wide at
// the top left; two columns 20 px apart from 720 px (the first three cards on the left), else
// one. Every text can be selected and copied. The scroll position is kept in `pageStorage`
// under "feature-codes-scroll", so it survives the screen being built again on the next visit.
Item {
    id: screen
    objectName: "feature-codes"

    property var pageStorage: null
    readonly property string storageKey: "feature-codes-scroll"
    readonly property var cards: FeatureCodes.cards

    Flickable {
        id: scroll
        objectName: "feature-codes-scroll"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: content.height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // The kept position waits until the cards are laid out tall enough to reach it.
        property real pendingRestore: -1
        property bool applying: false
        function restoreKept() {
            if (pendingRestore < 0)
                return
            const target = Math.min(pendingRestore, Math.max(0, contentHeight - height))
            applying = true
            contentY = target
            applying = false
            if (target >= pendingRestore)
                pendingRestore = -1
        }
        onContentHeightChanged: restoreKept()
        onHeightChanged: restoreKept()
        onContentYChanged: {
            if (applying)
                return
            pendingRestore = -1
            if (screen.pageStorage)
                screen.pageStorage.setValue(screen.storageKey, contentY)
        }

        Item {
            id: content
            objectName: "feature-codes-content"
            width: Math.min(scroll.width, 1000)
            height: twoColumns ? Math.max(leftColumn.height, rightColumn.height) : leftColumn.height
            readonly property bool twoColumns: width >= 720
            readonly property real columnWidth: twoColumns ? (width - 20) / 2 : width

            Column {
                id: leftColumn
                objectName: "feature-codes-left"
                width: content.columnWidth
                spacing: 16
                Repeater {
                    model: content.twoColumns ? screen.cards.slice(0, FeatureCodes.leftColumnCards)
                                              : screen.cards
                    delegate: FeatureCodeCardView { card: modelData; width: leftColumn.width }
                }
            }
            Column {
                id: rightColumn
                objectName: "feature-codes-right"
                x: content.columnWidth + 20
                width: content.columnWidth
                visible: content.twoColumns
                spacing: 16
                Repeater {
                    model: content.twoColumns ? screen.cards.slice(FeatureCodes.leftColumnCards) : []
                    delegate: FeatureCodeCardView { card: modelData; width: rightColumn.width }
                }
            }
        }
    }

    Component.onCompleted: {
        if (screen.pageStorage) {
            scroll.pendingRestore = Math.max(0, Number(screen.pageStorage.value(screen.storageKey, 0)))
            scroll.restoreKept()
        }
    }

    // One card: the glyph and title, the "ACTION" / "CODE" heading row, and a line per code with
    // a thin rule above it; the code bold and monospaced, centred in a 64 px rounded box.
    component FeatureCodeCardView: Rectangle {
        id: cardView
        property var card: ({})
        objectName: "feature-code-card"
        height: body.implicitHeight + 36
        radius: 16
        color: SpTheme.colors.surface
        border.width: 1
        border.color: SpTheme.colors.border

        Column {
            id: body
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 0

            Row {
                spacing: 10
                height: 28
                SpIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: cardView.card.icon
                    size: 20
                    color: SpTheme.colors.accentStrong
                }
                SelectableText {
                    objectName: "feature-code-card-title"
                    anchors.verticalCenter: parent.verticalCenter
                    textStyle: SpTheme.titleMedium
                    text: cardView.card.title
                }
            }
            Item { width: 1; height: 12 }
            Item {
                width: body.width
                height: 24
                SelectableText {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    textStyle: SpTheme.bodyMedium
                    font: SpTheme.font(11, 600, 0.8)
                    color: SpTheme.colors.textMuted
                    text: "ACTION"
                }
                SelectableText {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 64
                    horizontalAlignment: TextEdit.AlignHCenter
                    textStyle: SpTheme.bodyMedium
                    font: SpTheme.font(11, 600, 0.8)
                    color: SpTheme.colors.textMuted
                    text: "CODE"
                }
            }
            Repeater {
                model: cardView.card.rows
                delegate: Column {
                    objectName: "feature-code-row"
                    width: body.width
                    Rectangle {
                        objectName: "feature-code-rule"
                        width: parent.width
                        height: 1
                        color: SpTheme.colors.border
                    }
                    Item {
                        width: parent.width
                        height: 44
                        SelectableText {
                            objectName: "feature-code-action"
                            anchors.left: parent.left
                            anchors.right: codeBox.left
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            textStyle: SpTheme.bodyMedium
                            color: SpTheme.colors.textPrimary
                            text: modelData.action
                        }
                        Rectangle {
                            id: codeBox
                            objectName: "feature-code-box"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 64
                            height: 30
                            radius: 8
                            color: SpTheme.colors.surfaceAlt
                            border.width: 1
                            border.color: SpTheme.colors.border
                            SelectableText {
                                objectName: "feature-code"
                                anchors.centerIn: parent
                                textStyle: SpTheme.monoStyle(SpTheme.colors.textPrimary, 14, 700)
                                text: modelData.code
                            }
                        }
                    }
                }
            }
        }
    }
}
