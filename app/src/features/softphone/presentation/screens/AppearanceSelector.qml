import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// Auto, Light and Dark in three equal segments (the order of AppAppearance). The current one is
// raised and drawn in the strong accent colour; every tap, on the current one too, calls
// `change` with its position. The glyphs are left out of what assistive technology announces.
SpSegmentedControl {
    id: selector

    property int current: 0
    signal change(int appearance)

    objectName: "appearance-selector"
    width: parent ? parent.width : implicitWidth
    equalWidths: true
    focusable: true
    selectedValue: current
    selectedInk: SpTheme.colors.accentStrong
    ink: SpTheme.colors.textSecondary
    segments: [
        SpSegment { value: 0; name: "appearance-auto"; label: "Auto"; icon: "windows-logo" },
        SpSegment { value: 1; name: "appearance-light"; label: "Light"; icon: "sun" },
        SpSegment { value: 2; name: "appearance-dark"; label: "Dark"; icon: "moon" }
    ]
    onChanged: (value) => selector.change(value)
}
