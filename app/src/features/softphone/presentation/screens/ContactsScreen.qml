import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Contacts
import Quillmarsh.Softphone.Screens

// The contacts section: a header that chooses the source (the company directory or the cloud
// directory, whose screen then fills the section), and for the company directory the search by
// name or extension, the filters with their counts, the messages and the grid of cards 72 px
// high and 12 px apart, in ceil(width / 492) columns. Everything it shows comes from `model`.
Item {
    id: screen
    objectName: "contacts"

    // The SessionController; a model handed in (tests) takes its place.
    property QtObject session: null
    property string initialCloudQuery
    property ContactsScreenModel model: ownModel
    readonly property alias cloudScreen: cloudLoader.item
    signal callRequested(string name, string number, string initials)

    ContactsScreenModel {
        id: ownModel
        session: screen.session
        initialCloudQuery: screen.initialCloudQuery
    }

    Component.onDestruction: {
        if (screen.model) screen.model.dispose()
        ownModel.dispose()
    }

    Component {
        id: sourceHeader
        Item {
            objectName: "contacts-source-header"
            implicitHeight: 40
            height: 40

            SpSegmentedControl {
                objectName: "contacts-source"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                // Each segment's value is whether it is the cloud source.
                selectedValue: screen.model.cloudSource
                segments: [
                    SpSegment { value: false; label: "Company Directory"; icon: "business" },
                    SpSegment {
                        value: true
                        label: "Cloud Contacts"
                        icon: "cloud"
                        iconView: screen.model.syncing ? syncIndicator : null
                    }
                ]
                onChanged: (value) => screen.model.setSource(value)
            }
            Item {
                objectName: "contacts-refresh-area"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: screen.model.cloudSource
                width: refresh.width
                height: refresh.height
                CompactTextButton {
                    id: refresh
                    objectName: "contacts-refresh"
                    icon: "refresh"
                    text: "Refresh contacts"
                    enabled: cloudLoader.item !== null && typeof cloudLoader.item.refreshAction === "function"
                    onClicked: cloudLoader.item.refreshAction()
                }
                HoverHandler { id: refreshHover }
                SpToolTip {
                    text: "Refresh cloud contacts"
                    visible: refreshHover.hovered
                }
            }
        }
    }

    Component {
        id: syncIndicator
        Item {
            objectName: "cloud-contacts-sync-indicator"
            width: 12
            height: 12
            Accessible.role: Accessible.Indicator
            Accessible.name: "Syncing cloud contacts"
            Controls.BusyIndicator {
                anchors.fill: parent
                running: true
                padding: 0
            }
            HoverHandler { id: syncHover }
            SpToolTip {
                text: "Syncing cloud contacts"
                visible: syncHover.hovered
            }
        }
    }

    // ---- the cloud source
    Loader {
        id: cloudLoader
        objectName: "contacts-cloud-source"
        anchors.fill: parent
        active: screen.model.cloudSource && screen.model.cloud !== null
        visible: active
        sourceComponent: CloudContactsScreen {
            model: screen.model.cloud
            header: sourceHeader
            onCallRequested: (name, number, initials) => screen.callRequested(name, number, initials)
        }
    }

    // ---- the company source
    Item {
        id: company
        objectName: "contacts-company-source"
        anchors.fill: parent
        visible: !screen.model.cloudSource

        readonly property int columns: Math.max(1, Math.ceil(width / 492))

        Column {
            id: companyTop
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12

            Loader {
                width: parent.width
                active: company.visible
                sourceComponent: sourceHeader
            }
            Row {
                spacing: 12
                SpContactSearchField {
                    objectName: "contact-search"
                    hintText: "Search by name or extension"
                    clearTooltip: "Clear contact search"
                    text: screen.model.searchText
                    onChanged: (value) => screen.model.setSearchText(value)
                }
                SpSegmentedControl {
                    objectName: "contact-filter"
                    selectedValue: screen.model.filter
                    segments: [
                        SpSegment {
                            value: ContactFilter.All; label: "All"; icon: "person"
                            count: screen.model.counts[ContactFilter.All]
                        },
                        SpSegment {
                            value: ContactFilter.Favorites; label: "Favorites"; icon: "star"
                            count: screen.model.counts[ContactFilter.Favorites]
                        },
                        SpSegment {
                            value: ContactFilter.Hidden; label: "Hidden"; icon: "eye-off"
                            count: screen.model.counts[ContactFilter.Hidden]
                        }
                    ]
                    onChanged: (value) => screen.model.setFilter(value)
                }
            }
            Row {
                objectName: "contacts-preference-error"
                visible: screen.model.preferencesError.length > 0
                spacing: 8
                height: visible ? 28 : 0
                SpText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.model.preferencesError
                    color: SpTheme.colors.danger
                }
                CompactTextButton {
                    objectName: "contacts-preference-retry"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Retry"
                    onClicked: screen.model.retryPreferences()
                }
            }
            SpText {
                objectName: "contacts-save-message"
                visible: screen.model.saveMessage.length > 0
                height: visible ? 28 : 0
                verticalAlignment: Text.AlignVCenter
                text: screen.model.saveMessage
                color: SpTheme.colors.danger
            }
        }

        SpText {
            objectName: "contacts-empty"
            anchors.left: parent.left
            anchors.top: companyTop.bottom
            anchors.topMargin: 12
            visible: grid.count === 0
            text: "Nothing here"
            color: SpTheme.colors.textMuted
        }

        GridView {
            id: grid
            objectName: "contacts-grid"
            anchors.top: companyTop.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: -12
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            cellWidth: (company.width + 12) / company.columns
            cellHeight: 72 + 12
            model: screen.model.contactList
            Controls.ScrollBar.vertical: Controls.ScrollBar {}

            delegate: Item {
                id: cell
                required property var contact
                readonly property var modelData: contact
                width: grid.cellWidth
                height: grid.cellHeight

                SpContactCard {
                    objectName: "contact-" + cell.modelData.id
                    width: parent.width - 12
                    height: 72
                    name: cell.modelData.name
                    initials: cell.modelData.initials
                    userId: cell.modelData.id
                    isFavorite: cell.modelData.favorite
                    isHidden: cell.modelData.hidden
                    favoriteAction: cell.modelData.saving ? null : function() { screen.model.toggleFavorite(cell.modelData.id) }
                    hideAction: cell.modelData.saving ? null : function() { screen.model.toggleHidden(cell.modelData.id) }
                    callAction: function() {
                        screen.callRequested(cell.modelData.name, cell.modelData.extension, cell.modelData.initials)
                    }
                    subtitle: Component {
                        Row {
                            spacing: 6
                            Rectangle {
                                objectName: "contact-presence-dot"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: cell.modelData.presence.length > 0
                                width: 6
                                height: 6
                                radius: 3
                                color: cell.modelData.presence.length > 0 ? SpTheme.colors[cell.modelData.presence] : "transparent"
                                // What the colour says, for assistive technology.
                                Accessible.role: Accessible.Indicator
                                Accessible.name: cell.modelData.presence === "success" ? "Available"
                                    : cell.modelData.presence === "danger" ? "Busy" : ""
                            }
                            SpText {
                                objectName: "contact-extension"
                                text: cell.modelData.extensionText
                                color: SpTheme.colors.textSecondary
                                font.family: SpTheme.monoFamily
                                font.pixelSize: 12
                            }
                        }
                    }
                }
            }
        }
    }
}
