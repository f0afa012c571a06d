import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The choices of a picker with a row cap: a list of the given height that scrolls, with a scroll
// bar and without overscroll bounce, 4 px between tiles.
ListView {
    id: list

    property var options: []
    // The tiles are named this, "-option-" and their key.
    property string tilePrefix
    property string selectedKey
    property bool busy: false
    signal select(var option)

    clip: true
    spacing: 4
    boundsBehavior: Flickable.StopAtBounds
    model: options
    keyNavigationEnabled: false
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    delegate: PickerOptionTile {
        required property var modelData
        required property int index
        objectName: list.tilePrefix + "-option-" + modelData.key
        width: list.width - 10
        option: modelData
        selected: modelData.key === list.selectedKey
        interactive: !list.busy
        onTapped: list.select(modelData)
        onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(index, ListView.Contain)
    }
}
