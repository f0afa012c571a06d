import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme

// The theme's tooltip: surfaceStrong with corners of 8, textPrimary at 11, after the pointer
// rests 500 ms. Its text is plain text.
Controls.ToolTip {
    id: tip

    delay: SpTheme.tooltipDelay
    leftPadding: 8
    rightPadding: 8
    topPadding: 5
    bottomPadding: 5
    contentItem: SpText {
        textStyle: SpTheme.tooltipText
        text: tip.text
        maximumLineCount: 3
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        color: SpTheme.tooltipBackground
        radius: SpTheme.tooltipRadius
    }
}
