import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A round avatar of diameter `size`: the photo when the nearest AvatarScope knows one (the given
// reference, else the directory user's, else the matched caller's), else the initials on
// accentSoft. Announced as an image "<initials> avatar". The initials are shown as given.
Item {
    id: avatar

    property string initials
    property real size: 40
    property var avatarReference: undefined
    property string userId
    property string phoneNumber
    readonly property bool showsPhoto: photoImage.visible

    implicitWidth: size
    implicitHeight: size

    Accessible.role: Accessible.Graphic
    Accessible.name: initials + " avatar"

    SpAvatarPhoto {
        id: photo
        item: avatar
        avatarReference: avatar.avatarReference
        userId: avatar.userId
        phoneNumber: avatar.phoneNumber
    }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: SpTheme.colors.accentSoft
        visible: !photoImage.visible

        SpText {
            objectName: "avatarInitials"
            anchors.centerIn: parent
            text: avatar.initials
            color: SpTheme.colors.onAccentSoft
            font: SpTheme.font(avatar.size * 0.36, 700, 0.2)
            elide: Text.ElideNone
        }
    }

    Image {
        id: photoImage
        objectName: "avatarPhoto"
        anchors.fill: parent
        source: photo.source
        sourceSize: Qt.size(Math.ceil(avatar.size), Math.ceil(avatar.size))
        asynchronous: false
        cache: false
        smooth: true
        visible: photo.source.toString().length > 0 && status === Image.Ready
    }
}
