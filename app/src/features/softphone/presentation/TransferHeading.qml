import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A heading of the transfer picker: a small capitalised title in accentStrong above a subtitle
// in textSecondary.
Column {
    id: heading

    property string title
    property string subtitle

    spacing: 3

    SpText {
        objectName: "transferHeadingTitle"
        width: heading.width
        text: heading.title
        color: SpTheme.colors.accentStrong
        font: SpTheme.font(11, 700, 0.9)
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    SpText {
        objectName: "transferHeadingSubtitle"
        width: heading.width
        text: heading.subtitle
        color: SpTheme.colors.textSecondary
        font: SpTheme.font(12.5, 500)
        wrapMode: Text.Wrap
        maximumLineCount: 2
    }
}
