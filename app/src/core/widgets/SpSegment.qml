import QtQuick

// One segment of an SpSegmentedControl: its value, label, icon (an SpIcon name), an optional
// count shown as a badge, and an optional view shown in place of the icon.
QtObject {
    property var value
    // The segment's objectName; "segment-" and its position when empty.
    property string name
    property string label
    property string icon
    property var count: undefined
    property Component iconView: null
}
