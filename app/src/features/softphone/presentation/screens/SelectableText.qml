import QtQuick
import Quillmarsh.Theme

// Text a person may select and copy (mouse or keyboard), never edit: a read-only plain-text
// edit in one of the theme's styles. Text from outside is never read as markup.
TextEdit {
    property spTextStyle textStyle: SpTheme.bodyMedium

    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    persistentSelection: false
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.NoWrap
    color: textStyle.color
    font: textStyle.font
    selectionColor: SpTheme.colors.accentSoft
    selectedTextColor: SpTheme.colors.onAccentSoft
    activeFocusOnTab: false
}
