import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// While an outgoing call is dialing: "CALLING…" over the called name.
Item {
    id: header

    property string name

    objectName: "dialing-header"
    implicitHeight: 66

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 4

        SpText {
            objectName: "dialing-label"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "CALLING\u2026"
            color: SpTheme.colors.accentStrong
            font: SpTheme.font(12, 700, 1.2)
        }
        SpText {
            objectName: "dialing-name"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: header.name
            textStyle: SpTheme.monoStyle(SpTheme.colors.textPrimary, 18, 400)
        }
    }
}
