import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One cloud contact's card: the shared contact card with the first number (monospaced) and the
// details as its subtitle, the favourite and hide toggles (inert while the contact's preference
// is saving), the call action when there is a number, and a menu of every number when there are
// several. `contact` is one cloudContactCard of the model's rows of cards.
SpContactCard {
    id: view

    property var contact: ({})
    signal toggleFavorite()
    signal toggleHidden()
    signal call(string number)

    readonly property var phones: contact.phones || []

    objectName: "cloud-contact-" + (contact.id || "")
    name: contact.name || ""
    initials: contact.initials || ""
    avatarReference: contact.avatar
    tooltip: contact.tooltip || ""
    isFavorite: !!contact.favorite
    isHidden: !!contact.hidden
    favoriteLabel: contact.favoriteLabel || ""
    hideLabel: contact.hideLabel || ""
    callLabel: contact.callLabel || ""
    favoriteAction: contact.saving ? null : function() { view.toggleFavorite() }
    hideAction: contact.saving ? null : function() { view.toggleHidden() }
    callAction: phones.length > 0 ? function() { view.call(view.phones[0]) } : null

    subtitle: Component {
        Row {
            objectName: "cloud-contact-subtitle"
            spacing: 0
            clip: true
            SpText {
                id: numberText
                objectName: "cloud-contact-number"
                width: Math.min(implicitWidth, parent.parent ? parent.parent.width : implicitWidth)
                visible: text.length > 0
                text: view.contact.number || ""
                color: SpTheme.colors.textSecondary
                font.family: SpTheme.monoFamily
                font.pixelSize: 12
            }
            SpText {
                objectName: "cloud-contact-details"
                // What the number leaves of the subtitle's width, so that a long company ends in
                // "…" (the card's tooltip holds the whole of it) rather than being clipped.
                width: Math.max(0, (parent.parent ? parent.parent.width : 0)
                                   - (numberText.visible ? numberText.width : 0))
                Accessible.name: text
                visible: text.length > 0
                text: view.contact.details || ""
                color: SpTheme.colors.textSecondary
                font.pixelSize: 12
            }
        }
    }

    menuButton: view.phones.length > 1 ? numbersButton : null

    Component {
        id: numbersButton
        Item {
            width: 32
            height: 32
            ContactsIconButton {
                objectName: "cloud-contact-numbers"
                anchors.fill: parent
                size: 32
                icon: "expand-more"
                background: SpTheme.colors.surfaceAlt
                foreground: SpTheme.colors.textSecondary
                label: view.contact.menuLabel || ""
                action: function() { numbers.open() }
            }
            Controls.Menu {
                id: numbers
                objectName: "cloud-contact-number-menu"
                y: parent.height
            }
            Instantiator {
                model: view.phones
                delegate: Controls.MenuItem {
                    required property string modelData
                    required property int index
                    objectName: "cloud-contact-number-" + index
                    text: modelData
                    contentItem: SpText {
                        text: modelData
                        font.family: SpTheme.monoFamily
                        font.pixelSize: 12
                        verticalAlignment: Text.AlignVCenter
                    }
                    onTriggered: view.call(modelData)
                }
                onObjectAdded: (index, object) => numbers.insertItem(index, object)
                onObjectRemoved: (index, object) => numbers.removeItem(object)
            }
        }
    }
}
