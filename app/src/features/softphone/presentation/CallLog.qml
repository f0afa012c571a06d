import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The call log: the account's history a page at a time, filtered by type, with the page size
// and the page buttons in its footer; every row calls its number back. The filter is the home
// screen's (it outlives the log); the page and the page size are the log's own and start again
// at the first page of 10 whenever the log is made. Side by side the rows fill the height left
// and scroll by themselves; stacked they take their natural height and the layout scrolls them.
//
//   CallLog {
//       compact: layout.compact
//       history: desktop.recentCalls
//       filter: home.filter
//       onFilterChosen: (filter) => home.filter = filter
//       onCall: (name, number, initials) => desktop.startHomeCall(name, number, initials)
//   }
FocusScope {
    id: log

    property bool compact: false
    // The whole history, newest first (recentCallsForQml); the pager keeps the filter's calls.
    property var history: []
    // A CallLogFilter.
    property int filter: CallLogFilter.All
    signal filterChosen(int filter)
    signal call(string name, string number, string initials)

    readonly property alias pager: pager
    readonly property alias rows: rows
    readonly property real buttonColumn: 34
    readonly property real columns: Math.max(0, width - 2 * padding - buttonColumn)
    readonly property real padding: 20

    objectName: "call-log"
    implicitHeight: title.height + 16 + header.height + rows.naturalHeight + footer.implicitHeight
                    + padding

    CallLogPager {
        id: pager
        history: log.history
        filter: log.filter
    }

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: SpTheme.colors.surface
        border.color: SpTheme.colors.border
    }

    Item {
        id: title
        x: log.padding
        y: log.padding - 4
        width: log.width - 2 * log.padding
        height: Math.max(heading.implicitHeight, filters.implicitHeight)

        SpText {
            id: heading
            objectName: "call-log-title"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "CALL LOG"
            color: SpTheme.colors.textMuted
            font: SpTheme.font(11, 800, 1.0)
            elide: Text.ElideNone
        }
        SpSegmentedControl {
            id: filters
            objectName: "call-log-filter"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            compact: true
            selectedValue: log.filter
            segments: [
                SpSegment { value: CallLogFilter.All; label: "All"; icon: "phone" },
                SpSegment { value: CallLogFilter.Incoming; label: "In"; icon: "call-received" },
                SpSegment { value: CallLogFilter.Outgoing; label: "Out"; icon: "call-made" },
                SpSegment { value: CallLogFilter.Missed; label: "Missed"; icon: "call-missed" },
                SpSegment { value: CallLogFilter.Rejected; label: "Rejected"; icon: "call-end" }
            ]
            onChanged: (value) => log.filterChosen(value)
        }
    }

    // The column titles at the shares 16, 10, 7 and 8, then the call button's column.
    Item {
        id: header
        objectName: "call-log-header"
        x: log.padding
        anchors.top: title.bottom
        anchors.topMargin: 16
        width: log.width - 2 * log.padding
        height: 33

        readonly property real contactWidth: log.columns * 16 / 41
        readonly property real timeWidth: log.columns * 10 / 41
        readonly property real durationWidth: log.columns * 7 / 41
        readonly property real typeWidth: log.columns * 8 / 41

        Row {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 32
            Repeater {
                model: [["Contact", header.contactWidth], ["Time", header.timeWidth],
                        ["Duration", header.durationWidth], ["Type", header.typeWidth]]
                delegate: Item {
                    required property var modelData
                    width: modelData[1]
                    height: 32
                    SpText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 8
                        text: modelData[0]
                        color: SpTheme.colors.textMuted
                        font: SpTheme.font(11.5, 700, 0.3)
                    }
                }
            }
            Item { width: log.buttonColumn; height: 32 }
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: SpTheme.colors.border
        }
    }

    Flickable {
        id: rows
        objectName: "call-log-rows"
        x: log.padding
        anchors.top: header.bottom
        width: log.width - 2 * log.padding
        readonly property real naturalHeight: pager.total === 0 ? 100 : rowColumn.height
        height: log.compact ? naturalHeight
                            : Math.max(0, footer.y - header.y - header.height)
        interactive: !log.compact
        clip: !log.compact
        contentWidth: width
        contentHeight: pager.total === 0 ? 100 : rowColumn.height
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar {
            policy: rows.interactive ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
        }

        // Keeps the focused row in view when Tab walks past the visible ones.
        function reveal(item) {
            if (!interactive || !item) return
            const at = item.mapToItem(rowColumn, 0, 0).y
            if (at < contentY) contentY = at
            else if (at + item.height > contentY + height)
                contentY = Math.min(at + item.height - height, contentHeight - height)
        }

        Item {
            objectName: "call-log-empty"
            visible: pager.total === 0
            width: rows.width
            height: 100
            SpText {
                anchors.centerIn: parent
                text: "No calls"
                color: SpTheme.colors.textMuted
                font: SpTheme.font(13, 600)
            }
        }
        Column {
            id: rowColumn
            width: rows.width
            Repeater {
                model: pager.pageCalls
                delegate: CallLogRow {
                    required property var model
                    width: rowColumn.width
                    call: model
                    contactWidth: header.contactWidth
                    timeWidth: header.timeWidth
                    durationWidth: header.durationWidth
                    typeWidth: header.typeWidth
                    onCallBack: (name, number, initials) => log.call(name, number, initials)
                    onButtonFocusedChanged: if (buttonFocused) rows.reveal(this)
                }
            }
        }
    }

    CallLogFooter {
        id: footer
        objectName: "call-log-footer"
        x: log.padding
        y: log.compact ? rows.y + rows.height : log.height - implicitHeight - 4
        width: log.width - 2 * log.padding
        pager: pager
    }
}
