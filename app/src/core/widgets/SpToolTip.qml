import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme

// The theme's tooltip: surfaceStrong with corners of 8, textPrimary at 11, after the pointer
// rests 500 ms. Its text is plain text, wrapped and whole: a contact card's tooltip holds every
// number and address, one a line. Only a tooltip taller than the window (which the popup is
// fitted into) ends in an ellipsis.
Controls.ToolTip {
    id: tip

    // Lines longer than this wrap.
    readonly property real maximumTextWidth: 480

    delay: SpTheme.tooltipDelay
    // As wide as the longest line: a wrapping text's own implicit width is that of all its lines
    // laid end to end.
    contentWidth: Math.min(naturalText.implicitWidth, maximumTextWidth)
    leftPadding: 8
    rightPadding: 8
    topPadding: 5
    bottomPadding: 5
    contentItem: SpText {
        textStyle: SpTheme.tooltipText
        text: tip.text
        objectName: "sp-tooltip-text"
        // No line cap of its own (the theme's text keeps to one line).
        maximumLineCount: undefined
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        color: SpTheme.tooltipBackground
        radius: SpTheme.tooltipRadius

        // The text unwrapped, measured and never shown.
        SpText {
            id: naturalText
            visible: false
            textStyle: SpTheme.tooltipText
            text: tip.text
            maximumLineCount: undefined
            elide: Text.ElideNone
        }
    }
}
