import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A menu of the settings screen in the theme's colours, opened by Space from the keyboard. Its
// options are rows of a text and the value it stands for (roles "text" and "value"); the option
// whose value is `selectedValue` is the current one and is shown. A choice is `activated`, its
// value `currentValue`; the owner takes it, and `selectedValue` follows:
//
//   SettingsComboBox {
//       model: settings.levelOptions
//       selectedValue: settings.levelFilter
//       onActivated: settings.levelFilter = currentValue
//   }
ComboBox {
    id: box

    property var selectedValue

    textRole: "text"
    valueRole: "value"
    // Read again once the options are in (`count`).
    currentIndex: count > 0 ? indexOfValue(selectedValue) : -1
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

    // The theme's chevron in place of the style's picture.
    indicator: SpIcon {
        x: box.width - width - 10
        y: (box.height - height) / 2
        name: "chevron-down"
        size: 14
        width: size
        height: size
        color: SpTheme.colors.textMuted
    }
    background: Rectangle {
        implicitWidth: 140
        radius: 8
        color: SpTheme.colors.surfaceAlt
        border.width: box.activeFocus ? 2 : 1
        border.color: box.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
    }
}
