import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// While dialing: one centred 56-pixel button that cancels the call.
Item {
    id: row

    signal cancel()

    objectName: "dialing-actions"
    implicitHeight: 56

    SpRoundIconButton {
        objectName: "dial-cancel-button"
        anchors.horizontalCenter: parent.horizontalCenter
        size: 56
        icon: "phone-off"
        label: "Cancel call"
        action: function() { row.cancel() }
        background: SpTheme.colors.danger
        foreground: "white"
    }
}
