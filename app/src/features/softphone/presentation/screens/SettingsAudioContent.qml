import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The body of the settings screen's "Audio" card. The frame places it with `screen`, the
// SettingsScreen (its `state`, `controller`, `_togglePicker`, `_showToast` and `_showError`);
// its rows are built from the screen's blocks (SettingsRow, SettingsStatusRow,
// ExpandablePickerRow). Empty until its rows are built.
Column {
    property Item screen

    width: parent ? parent.width : implicitWidth
    spacing: 0
}
