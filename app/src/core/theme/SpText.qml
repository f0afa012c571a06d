import QtQuick
import Quillmarsh.Theme

// A text in one of the theme's styles. Plain text always: names, numbers and messages from
// outside are never read as markup.
Text {
    property spTextStyle textStyle: SpTheme.bodyMedium

    color: textStyle.color
    font: textStyle.font
    lineHeightMode: Text.ProportionalHeight
    lineHeight: textStyle.lineHeight > 0 ? textStyle.lineHeight : 1.0
    textFormat: Text.PlainText
    elide: Text.ElideRight
    maximumLineCount: 1
}
