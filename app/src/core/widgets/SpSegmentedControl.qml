import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// Segments side by side on a rounded surfaceAlt track. The selected segment (its value equals
// `selectedValue`) is raised on `surface` with the soft shadow; the change is animated over
// 140 ms. Tapping a segment emits `changed` with its value, also when it is already selected.
Rectangle {
    id: control

    property list<SpSegment> segments
    property var selectedValue
    property bool compact: false
    // The settings screen's appearance selector: segments of one width across the control's
    // width, reachable by Tab and pressed by Space or Enter, the selected one in its own ink.
    property bool equalWidths: false
    property bool focusable: false
    property color selectedInk: SpTheme.colors.textPrimary
    property color ink: SpTheme.colors.textMuted
    signal changed(var value)

    readonly property real trackPadding: 3

    implicitWidth: row.implicitWidth + 2 * trackPadding
    implicitHeight: row.implicitHeight + 2 * trackPadding
    radius: compact ? 9 : 11
    color: SpTheme.colors.surfaceAlt

    Row {
        id: row
        x: control.trackPadding
        y: control.trackPadding
        spacing: 2

        Repeater {
            model: control.segments

            delegate: Item {
                id: cell

                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === control.selectedValue
                readonly property color ink: selected ? control.selectedInk : control.ink
                readonly property bool hasCount: modelData.count !== undefined && modelData.count !== null

                objectName: modelData.name.length > 0 ? modelData.name : "segment-" + index
                implicitWidth: content.implicitWidth + (control.compact ? 16 : 24)
                width: control.equalWidths
                       ? (control.width - 2 * control.trackPadding - row.spacing * (control.segments.length - 1)) / control.segments.length
                       : implicitWidth
                activeFocusOnTab: control.focusable
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        event.accepted = true
                        control.changed(modelData.value)
                    }
                }
                implicitHeight: content.implicitHeight + (control.compact ? 8 : 12)

                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.selectable: true
                Accessible.selected: selected
                Accessible.onPressAction: control.changed(modelData.value)

                SpBoxShadow {
                    anchors.fill: face
                    anchors.margins: -padding
                    radius: face.radius
                    shadows: SpTheme.softShadow
                    opacity: cell.selected ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 140 } }
                }
                Rectangle {
                    id: face
                    anchors.fill: parent
                    radius: control.radius - control.trackPadding
                    color: cell.selected ? SpTheme.colors.surface : "transparent"
                    border.width: cell.activeFocus ? 2 : 0
                    border.color: SpTheme.colors.accent
                    Behavior on color { ColorAnimation { duration: 140 } }
                }

                Row {
                    id: content
                    anchors.centerIn: parent
                    spacing: control.compact ? 5 : 6

                    Loader {
                        anchors.verticalCenter: parent.verticalCenter
                        active: cell.modelData.iconView !== null
                        visible: active
                        sourceComponent: cell.modelData.iconView
                    }
                    SpIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: cell.modelData.iconView === null && name.length > 0
                        name: cell.modelData.icon
                        size: control.compact ? 11 : 12
                        width: size
                        height: size
                        color: cell.ink
                    }
                    SpText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: cell.modelData.label
                        color: cell.ink
                        font: SpTheme.font(control.compact ? 11 : 11.5, 700)
                    }
                    Rectangle {
                        objectName: "segmentCount"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: cell.hasCount
                        width: Math.max(16, countText.implicitWidth + 8)
                        height: 16
                        radius: 8
                        color: cell.selected ? SpTheme.colors.accentSoft : SpTheme.colors.canvas

                        SpText {
                            id: countText
                            anchors.centerIn: parent
                            text: cell.hasCount ? String(cell.modelData.count) : ""
                            color: cell.selected ? SpTheme.colors.accentStrong : SpTheme.colors.textMuted
                            font: SpTheme.font(10, 800)
                        }
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: control.changed(cell.modelData.value)
                }
            }
        }
    }
}
