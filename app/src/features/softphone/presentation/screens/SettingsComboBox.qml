import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A menu of the settings screen in the theme's colours, opened by Space from the keyboard. Its
// items are texts; the current one is shown.
ComboBox {
    id: box

    implicitHeight: 36
    font: SpTheme.interFont(13, 500)
    palette.button: SpTheme.colors.surfaceAlt
    palette.buttonText: SpTheme.colors.textPrimary
    palette.base: SpTheme.colors.surface
    palette.text: SpTheme.colors.textPrimary
    palette.window: SpTheme.colors.surface
    palette.windowText: SpTheme.colors.textPrimary
    palette.highlight: SpTheme.colors.accent
    palette.highlightedText: SpTheme.colors.onAccent
    palette.light: SpTheme.colors.surfaceStrong
    palette.mid: SpTheme.colors.border
    palette.dark: SpTheme.colors.borderStrong
    palette.shadow: SpTheme.colors.borderStrong
    opacity: enabled ? 1 : 0.45

    Accessible.name: displayText

    background: Rectangle {
        implicitWidth: 140
        radius: 8
        color: SpTheme.colors.surfaceAlt
        border.width: box.activeFocus ? 2 : 1
        border.color: box.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
    }
}
