import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The idle dial pad's header: the typed text at 24 pixels, or the muted placeholder at 28 when
// nothing is typed; one centred monospaced line cut with an ellipsis.
Item {
    id: header

    property string text

    objectName: "idle-number-header"
    implicitHeight: 66

    SpText {
        objectName: "idle-number-text"
        anchors.fill: parent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: header.text.length > 0 ? header.text : "(___) ___-____"
        textStyle: header.text.length > 0
            ? SpTheme.monoStyle(SpTheme.colors.textPrimary, 24, 300)
            : SpTheme.monoStyle(SpTheme.colors.textMuted, 28, 300)
    }
}
