import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// Auto, Light and Dark in three equal segments. The current one (an AppAppearance) is raised and
// drawn in the strong accent colour; every tap, on the current one too, calls `change` with its
// AppAppearance. The glyphs are left out of what assistive technology announces.
SpSegmentedControl {
    id: selector

    property int current: AppAppearance.Auto
    signal change(int appearance)

    objectName: "appearance-selector"
    width: parent ? parent.width : implicitWidth
    equalWidths: true
    focusable: true
    selectedValue: current
    selectedInk: SpTheme.colors.accentStrong
    ink: SpTheme.colors.textSecondary
    segments: [
        SpSegment {
            value: AppAppearance.Auto; name: "appearance-auto"; label: "Auto"; icon: "windows-logo"
        },
        SpSegment {
            value: AppAppearance.Light; name: "appearance-light"; label: "Light"; icon: "sun"
        },
        SpSegment {
            value: AppAppearance.Dark; name: "appearance-dark"; label: "Dark"; icon: "moon"
        }
    ]
    onChanged: (value) => selector.change(value)
}
