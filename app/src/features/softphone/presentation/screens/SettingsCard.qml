import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A card of the settings screen: a header row with the optional glyph and the title, then the
// content (the card's children), 16 px inside its border.
Rectangle {
    id: card

    property string title
    property string icon
    default property alias content: body.data

    implicitHeight: header.height + body.implicitHeight + 16 * 2 + 12
    height: implicitHeight
    radius: 14
    color: SpTheme.colors.surface
    border.color: SpTheme.colors.border
    border.width: 1

    Row {
        id: header
        x: 16
        y: 16
        height: 24
        spacing: 8

        SpIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: card.icon.length > 0
            name: card.icon
            size: 18
            width: size
            height: size
            color: SpTheme.colors.accentStrong
        }
        SpText {
            objectName: "settings-card-title"
            anchors.verticalCenter: parent.verticalCenter
            text: card.title
            font: SpTheme.interFont(15, 700)
            color: SpTheme.colors.textPrimary
        }
    }

    Column {
        id: body
        x: 16
        y: header.y + header.height + 12
        width: card.width - 32
        spacing: 0
    }
}
