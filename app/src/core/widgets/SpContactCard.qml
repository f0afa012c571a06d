import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A contact's card: on `surface` with the soft shadow (at 60 % opacity when the contact is
// hidden), the avatar, the name over the subtitle view, the favourite and hide actions in a
// rounded group, the menu button when given, and the round call button. Absent actions are inert;
// without a call action the call button is greyed. Names are plain text.
Item {
    id: card

    property string name
    property string initials
    property Component subtitle: null
    property Component menuButton: null
    property string tooltip
    property string favoriteLabel
    property string hideLabel
    property string callLabel
    property var avatarReference: undefined
    property string userId
    property bool isFavorite: false
    property bool isHidden: false
    property var favoriteAction: null
    property var hideAction: null
    property var callAction: null

    readonly property real cornerRadius: 14

    implicitWidth: 460
    implicitHeight: Math.max(44, textColumn.implicitHeight) + 24
    opacity: isHidden ? 0.6 : 1

    SpBoxShadow {
        anchors.fill: face
        anchors.margins: -padding
        radius: card.cornerRadius
        shadows: SpTheme.softShadow
    }
    Rectangle {
        id: face
        anchors.fill: parent
        radius: card.cornerRadius
        color: SpTheme.colors.surface
    }

    Row {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12

        SpAvatar {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            size: 44
            initials: card.initials
            avatarReference: card.avatarReference
            userId: card.userId
        }

        Column {
            id: textColumn
            objectName: "contactCardText"
            anchors.verticalCenter: parent.verticalCenter
            width: layout.width - avatar.width - actions.width - (menu.active ? menu.width + layout.spacing : 0)
                   - call.width - 3 * layout.spacing
            spacing: 2

            SpText {
                objectName: "contactCardName"
                width: parent.width
                textStyle: SpTheme.titleMedium
                text: card.name
            }
            Loader {
                width: parent.width
                active: card.subtitle !== null
                visible: active
                sourceComponent: card.subtitle
            }

            HoverHandler { id: textHover }
            SpToolTip {
                objectName: "contactCardTooltip"
                text: card.tooltip.length > 0 ? card.tooltip : card.name
                visible: textHover.hovered
            }
        }

        Rectangle {
            id: actions
            anchors.verticalCenter: parent.verticalCenter
            width: actionRow.implicitWidth + 6
            height: actionRow.implicitHeight + 6
            radius: height / 2
            color: SpTheme.colors.surfaceAlt

            Row {
                id: actionRow
                anchors.centerIn: parent
                spacing: 2

                MiniAction {
                    objectName: "contactCardFavorite"
                    icon: card.isFavorite ? "star-filled" : "star"
                    iconColor: card.isFavorite ? SpTheme.colors.warning : SpTheme.colors.textMuted
                    backgroundColor: card.isFavorite
                                     ? Qt.rgba(SpTheme.colors.warning.r, SpTheme.colors.warning.g,
                                               SpTheme.colors.warning.b, 0.15)
                                     : "transparent"
                    label: card.favoriteLabel.length > 0 ? card.favoriteLabel
                           : (card.isFavorite ? "Remove from favorites" : "Add to favorites")
                    action: card.favoriteAction
                }
                MiniAction {
                    objectName: "contactCardHide"
                    icon: "eye-off"
                    iconColor: card.isHidden ? SpTheme.colors.textPrimary : SpTheme.colors.textMuted
                    backgroundColor: card.isHidden ? SpTheme.colors.surface : "transparent"
                    label: card.hideLabel.length > 0 ? card.hideLabel
                           : (card.isHidden ? "Unhide contact" : "Hide contact")
                    action: card.hideAction
                }
            }
        }

        Loader {
            id: menu
            anchors.verticalCenter: parent.verticalCenter
            active: card.menuButton !== null
            visible: active
            sourceComponent: card.menuButton
        }

        SpRoundIconButton {
            id: call
            objectName: "contactCardCall"
            anchors.verticalCenter: parent.verticalCenter
            icon: "phone"
            size: 36
            label: card.callLabel.length > 0 ? card.callLabel : "Call " + card.name
            action: card.callAction
            foreground: typeof card.callAction === "function" ? undefined : SpTheme.colors.textMuted
        }
    }
}
