import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Contacts

// The cloud contact directory: the header handed in, the search and the filter, the count with
// the hidden-groups button, the messages, and one list of rows (the hidden-groups panel, group
// headings, rows of cards, footers) that `model` lays out with the geometry stated here. The list
// reports where it stands on every scroll and resize; the model decides what loads. Every outside
// text is plain text.
Item {
    id: screen
    objectName: "cloud-contacts-screen"

    required property CloudContactsScreenModel model
    // A call to one of a contact's numbers.
    signal callRequested(string name, string number, string initials)
    // Built at the top; it reads `refreshAction` (null while the directory's metadata loads).
    property Component header: null
    readonly property var refreshAction: model.refreshAvailable ? function() { screen.model.refresh() } : null
    readonly property alias list: list

    function call(name, number, initials) {
        screen.callRequested(name, number, initials)
    }

    // The list's geometry: the model places its rows with these values and the rows below draw
    // with them. The model shows no row before it has them, so none is drawn at a height the
    // model did not place.
    CloudContactsGeometry {
        id: geometry
        cardHeight: 72
        gap: 12
        columnPitch: 492
        cacheExtent: 600
        headingHeight: 68
        footerPartHeight: 40
        footerPadding: 8
        panelBaseHeight: 104
        panelRowHeight: 36
        endHeight: 24
    }
    Component.onCompleted: screen.model.geometry = geometry
    onModelChanged: if (screen.model) screen.model.geometry = geometry

    Connections {
        target: screen.model
        function onScrollRequested(offset) {
            if (offset <= 0) list.positionViewAtBeginning()
            else list.contentY = list.originY + offset
            list.report()
        }
    }

    Column {
        id: top
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        Loader {
            objectName: "cloud-contacts-header"
            width: parent.width
            active: screen.header !== null
            visible: active
            sourceComponent: screen.header
        }

        Row {
            spacing: 12
            SpContactSearchField {
                id: search
                objectName: "cloud-contact-search"
                hintText: "Search cloud contacts"
                clearTooltip: "Clear cloud search"
                text: screen.model.searchText
                onChanged: (value) => screen.model.setSearchText(value)
            }
            SpSegmentedControl {
                objectName: "cloud-contact-filter"
                selectedValue: screen.model.filter
                segments: [
                    SpSegment { value: CloudContactFilter.All; label: "All"; icon: "person" },
                    SpSegment { value: CloudContactFilter.Favorites; label: "Favorites"; icon: "star" },
                    SpSegment { value: CloudContactFilter.Hidden; label: "Hidden"; icon: "eye-off" }
                ]
                onChanged: (value) => screen.model.setFilter(value)
            }
        }

        Item {
            width: parent.width
            height: 28
            SpText {
                objectName: "cloud-contacts-count"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: screen.model.countText
                color: SpTheme.colors.textMuted
            }
            CompactTextButton {
                objectName: "cloud-hidden-groups-toggle"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                icon: "eye-off"
                text: screen.model.hiddenGroupsLabel
                color: screen.model.showingHiddenGroups ? SpTheme.colors.accentStrong : SpTheme.colors.textMuted
                onClicked: screen.model.toggleHiddenGroups()
            }
        }

        Repeater {
            model: screen.model.messages
            delegate: Row {
                id: message
                required property string text
                required property int retry
                required property int index
                objectName: "cloud-contacts-message-" + index
                spacing: 8
                height: 28
                SpText {
                    objectName: "cloud-contacts-message-text"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, top.width - 100)
                    text: message.text
                    color: SpTheme.colors.danger
                }
                CompactTextButton {
                    objectName: "cloud-contacts-message-retry"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: message.retry !== CloudContactsScreenModel.NoRetry
                    text: "Retry"
                    onClicked: message.retry === CloudContactsScreenModel.RetryCounts ? screen.model.retryCounts() : screen.model.refresh()
                }
            }
        }
    }

    ListView {
        id: list
        objectName: "cloud-contacts-list"
        anchors.top: top.bottom
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        cacheBuffer: geometry.cacheExtent
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: false
        model: screen.model
        activeFocusOnTab: true
        keyNavigationEnabled: false
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_PageDown) { list.contentY = Math.min(list.contentY + list.height, Math.max(list.originY, list.originY + list.contentHeight - list.height)); event.accepted = true }
            else if (event.key === Qt.Key_PageUp) { list.contentY = Math.max(list.originY, list.contentY - list.height); event.accepted = true }
        }

        // Reports start once the position the screen was left at is back (sizes change while
        // the view is built, and would otherwise report the top first).
        property bool ready: false
        function report() {
            if (ready) screen.model.setViewport(Math.max(0, contentY - originY), height, width)
        }
        onContentYChanged: report()
        onHeightChanged: report()
        onWidthChanged: report()
        Component.onCompleted: {
            const restore = screen.model.scrollOffset
            Qt.callLater(function() {
                if (restore > 0) list.contentY = list.originY + restore
                list.ready = true
                list.report()
            })
        }

        Controls.ScrollBar.vertical: Controls.ScrollBar {}

        // One role per field; each kind of row reads its own (the rows below).
        delegate: Item {
            id: row
            required property int kind
            required property string rowKey
            required property real rowHeight
            required property string groupId
            required property string name
            required property string description
            required property string count
            required property bool collapsed
            required property bool saving
            required property bool hideable
            required property string queryKey
            required property var cards
            required property int columns
            required property bool loading
            required property string error
            required property string empty
            required property bool loadMore
            required property bool loadMoreEnabled
            required property var hiddenGroups
            width: ListView.view.width
            height: rowHeight

            Loader {
                anchors.fill: parent
                sourceComponent: row.kind === CloudContactsScreenModel.Heading ? headingRow
                               : row.kind === CloudContactsScreenModel.Cards ? cardsRow
                               : row.kind === CloudContactsScreenModel.Footer ? footerRow
                               : row.kind === CloudContactsScreenModel.Panel ? panelRow : null
                onLoaded: item.row = row
            }
        }
    }

    // ---- the rows

    Component {
        id: panelRow
        Item {
            id: panel
            property var row: ({})
            Rectangle {
                objectName: "cloud-hidden-groups-panel"
                anchors.fill: parent
                anchors.bottomMargin: geometry.gap
                radius: 12
                color: SpTheme.colors.surface
                border.width: 1
                border.color: SpTheme.colors.border

                Column {
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    SpText {
                        text: "Hidden groups"
                        font.weight: Font.Bold
                    }
                    SpText {
                        width: parent.width
                        text: "Hidden only from your Contacts list. Other users can still see these groups."
                        color: SpTheme.colors.textSecondary
                    }
                    SpText {
                        objectName: "cloud-hidden-groups-empty"
                        visible: (panel.row.hiddenGroups || []).length === 0
                        height: geometry.panelRowHeight
                        verticalAlignment: Text.AlignVCenter
                        text: "No hidden groups."
                        color: SpTheme.colors.textMuted
                    }
                    Repeater {
                        model: panel.row.hiddenGroups || []
                        delegate: Item {
                            required property var modelData
                            objectName: "cloud-hidden-group-" + modelData.id
                            width: parent.width
                            height: geometry.panelRowHeight
                            SpText {
                                anchors.left: parent.left
                                anchors.right: unhide.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.name
                            }
                            CompactTextButton {
                                id: unhide
                                objectName: "cloud-unhide-group-" + modelData.id
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Unhide"
                                enabled: !modelData.saving
                                onClicked: screen.model.unhideGroup(modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: headingRow
        Item {
            id: heading
            property var row: ({})
            objectName: "cloud-group-" + (row.groupId || "")

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: SpTheme.colors.border
            }
            Item {
                id: tapArea
                objectName: "cloud-group-toggle-" + (heading.row.groupId || "")
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.right: trailing.left
                anchors.bottomMargin: 1
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: heading.row.name || ""
                Accessible.onPressAction: tapArea.toggle()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                        event.accepted = true
                        tapArea.toggle()
                    }
                }
                function toggle() {
                    if (!heading.row.saving) screen.model.toggleGroupCollapsed(heading.row.groupId)
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 8
                    color: SpTheme.colors.surfaceAlt
                    opacity: tapArea.activeFocus ? 1 : 0
                }
                SpIcon {
                    id: chevron
                    anchors.left: parent.left
                    anchors.leftMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    name: heading.row.collapsed ? "chevron-right" : "chevron-down"
                    size: 18
                    width: 18
                    height: 18
                    color: SpTheme.colors.textSecondary
                }
                Column {
                    anchors.left: chevron.right
                    anchors.leftMargin: 10
                    anchors.right: pill.left
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    SpText {
                        objectName: "cloud-group-name"
                        width: parent.width
                        text: heading.row.name || ""
                        font.weight: Font.Bold
                    }
                    SpText {
                        width: parent.width
                        visible: (heading.row.description || "").length > 0
                        text: heading.row.description || ""
                        color: SpTheme.colors.textSecondary
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                    }
                }
                Rectangle {
                    id: pill
                    objectName: "cloud-group-count"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(24, countLabel.implicitWidth + 14)
                    height: 20
                    radius: 10
                    color: SpTheme.colors.surfaceAlt
                    Accessible.role: Accessible.StaticText
                    Accessible.name: (heading.row.count || "0") + " total contacts"
                    SpText {
                        id: countLabel
                        anchors.centerIn: parent
                        text: heading.row.count || "0"
                        color: SpTheme.colors.textSecondary
                        font: SpTheme.font(11, 700)
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tapArea.toggle()
                }
            }
            Row {
                id: trailing
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Controls.BusyIndicator {
                    objectName: "cloud-group-saving"
                    visible: !!heading.row.saving
                    running: visible
                    width: 20
                    height: 20
                    anchors.verticalCenter: parent.verticalCenter
                }
                ContactsIconButton {
                    objectName: "cloud-group-hide-" + (heading.row.groupId || "")
                    visible: !!heading.row.hideable
                    anchors.verticalCenter: parent.verticalCenter
                    icon: "eye-off"
                    size: 32
                    background: SpTheme.colors.surfaceAlt
                    foreground: SpTheme.colors.textSecondary
                    label: "Hide " + (heading.row.name || "") + " for me"
                    action: heading.row.saving ? null : function() { screen.model.hideGroup(heading.row.groupId) }
                }
            }
        }
    }

    Component {
        id: cardsRow
        Row {
            id: cards
            property var row: ({})
            readonly property int columns: row.columns || 1
            spacing: geometry.gap
            Repeater {
                model: cards.row.cards || []
                delegate: CloudContactCardView {
                    required property var modelData
                    width: (cards.width - (cards.columns - 1) * geometry.gap) / cards.columns
                    height: geometry.cardHeight
                    contact: modelData
                    onToggleFavorite: screen.model.toggleFavorite(modelData.id)
                    onToggleHidden: screen.model.toggleHidden(modelData.id)
                    onCall: (number) => screen.call(modelData.name, number, modelData.initials)
                }
            }
        }
    }

    Component {
        id: footerRow
        Column {
            id: footer
            property var row: ({})
            spacing: 0
            Controls.BusyIndicator {
                objectName: "cloud-list-loading"
                visible: !!footer.row.loading
                running: visible
                width: 28
                height: visible ? geometry.footerPartHeight : 0
            }
            Row {
                visible: !!footer.row.error
                height: visible ? geometry.footerPartHeight : 0
                spacing: 8
                SpText {
                    objectName: "cloud-list-error"
                    anchors.verticalCenter: parent.verticalCenter
                    text: footer.row.error || ""
                    color: SpTheme.colors.danger
                }
                CompactTextButton {
                    objectName: "cloud-list-retry"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Retry"
                    onClicked: screen.model.retryList(footer.row.queryKey)
                }
            }
            SpText {
                objectName: "cloud-list-empty"
                visible: !!footer.row.empty
                height: visible ? geometry.footerPartHeight : 0
                verticalAlignment: Text.AlignVCenter
                text: footer.row.empty || ""
                color: SpTheme.colors.textMuted
            }
            Item {
                visible: !!footer.row.loadMore
                width: loadMore.width
                height: visible ? geometry.footerPartHeight : 0
                CompactTextButton {
                    id: loadMore
                    objectName: "cloud-list-load-more"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Load more contacts"
                    enabled: !!footer.row.loadMoreEnabled
                    onClicked: screen.model.loadMore(footer.row.queryKey)
                }
            }
        }
    }
}
