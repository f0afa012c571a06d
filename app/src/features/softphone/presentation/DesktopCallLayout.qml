import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme

// The home section's two-pane frame: the main pane and the 300-pixel dial-pad column, side by
// side from 880 pixels of available width, stacked below (the column centred above the main
// pane, both in one scroll view). The two panes are made once by the user of the layout and
// moved between the arrangements, never rebuilt, so their text fields, scroll positions and
// animations survive the switch. The main pane reads `compact` to know which arrangement it is in.
//
//   DesktopCallLayout {
//       objectName: "idle-call-workspace"
//       mainPane: CallLog { compact: parent ? layout.compact : false }
//       sidePane: dialer
//   }
Item {
    id: layout

    property Item mainPane: null
    property Item sidePane: null
    readonly property bool compact: width < breakpoint
    readonly property int breakpoint: 880
    readonly property int sideWidth: 300
    readonly property int gap: 20
    // The stacked arrangement's scroll view and the side column's own, for tests.
    readonly property alias stackedView: stacked
    readonly property alias sideView: sideColumn

    function place() {
        if (mainPane) {
            mainPane.parent = compact ? stackedMain : wideMain
            mainPane.anchors.fill = mainPane.parent
        }
        if (sidePane) {
            sidePane.parent = compact ? stackedSide : wideSide
            sidePane.anchors.fill = sidePane.parent
        }
    }
    onCompactChanged: place()
    onMainPaneChanged: place()
    onSidePaneChanged: place()
    Component.onCompleted: place()

    Flickable {
        id: stacked
        objectName: "compact-call-workspace"
        anchors.fill: parent
        visible: layout.compact
        enabled: visible
        clip: true
        contentWidth: width
        contentHeight: stackedColumn.height
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar { policy: Controls.ScrollBar.AsNeeded }

        Column {
            id: stackedColumn
            width: stacked.width
            spacing: layout.gap

            Item {
                id: stackedSide
                objectName: "call-workspace-stacked-side"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(layout.sideWidth, stackedColumn.width)
                height: layout.sidePane && layout.compact ? layout.sidePane.implicitHeight : 0
            }
            Item {
                id: stackedMain
                objectName: "call-workspace-stacked-main"
                width: stackedColumn.width
                height: layout.mainPane && layout.compact ? layout.mainPane.implicitHeight : 0
            }
        }
    }

    Item {
        id: wide
        anchors.fill: parent
        visible: !layout.compact
        enabled: visible

        Item {
            id: wideMain
            objectName: "call-workspace-wide-main"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: sideColumn.left
            anchors.rightMargin: layout.gap
        }
        Flickable {
            id: sideColumn
            objectName: "call-workspace-side-column"
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: layout.sideWidth
            clip: true
            contentWidth: width
            contentHeight: wideSide.height
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            Controls.ScrollBar.vertical: Controls.ScrollBar { policy: Controls.ScrollBar.AsNeeded }

            Item {
                id: wideSide
                objectName: "call-workspace-wide-side"
                width: layout.sideWidth
                height: layout.sidePane && !layout.compact
                        ? Math.max(layout.sidePane.implicitHeight, sideColumn.height) : 0
            }
        }
    }
}
