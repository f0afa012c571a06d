import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets

// A settings row that opens a list of choices. The header shows the label over the shown
// option's subtitle and, on the right, its title (or "Select"; a progress ring while busy) with a
// chevron; the list below it is revealed by a size animation. The shown option is the one whose
// key is the selected key, else the first; a tile is marked only when its key matches. With a row
// cap the list scrolls in n × 60 + (n − 1) × 4 px (n the smaller of the options and the cap).
// `extraControl` stands under the options while the list is open.
Column {
    id: picker

    property string label
    property string emptyText
    // [{key, value, title, subtitle, badge}]
    property var options: []
    property string selectedKey
    property bool expanded: false
    property bool busy: false
    // 0: no cap; the list does not scroll by itself.
    property int rowCap: 0
    property Component extraControl: null
    property bool last: false
    signal toggle()
    signal select(var option)

    readonly property var shownOption: {
        for (let i = 0; i < options.length; ++i)
            if (options[i].key === selectedKey) return options[i]
        return options.length > 0 ? options[0] : null
    }
    readonly property int cappedRows: Math.min(options.length, rowCap)
    readonly property real cappedHeight: cappedRows * 60 + Math.max(cappedRows - 1, 0) * 4
    readonly property alias header: header

    width: parent ? parent.width : implicitWidth
    spacing: 0

    FocusScope {
        id: header
        objectName: picker.objectName + "-header"
        width: parent.width
        height: 60
        activeFocusOnTab: true

        Accessible.role: Accessible.Button
        Accessible.name: picker.label + ", " + (picker.shownOption ? picker.shownOption.title : picker.emptyText)
        // Qt 6.4 has no expanded state for assistive technology: the description says it.
        Accessible.description: (picker.expanded) ? "expanded" : "collapsed"
        Accessible.onPressAction: picker.toggle()
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                picker.toggle()
            }
        }

        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            radius: 8
            color: "transparent"
            border.width: header.activeFocus ? 2 : 0
            border.color: SpTheme.colors.accent
        }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            SpText {
                objectName: "picker-label"
                width: parent.width
                text: picker.label
                font: SpTheme.interFont(13.5, 600)
                color: SpTheme.colors.textPrimary
            }
            SpText {
                objectName: "picker-subtitle"
                width: parent.width
                text: picker.shownOption ? picker.shownOption.subtitle : picker.emptyText
                font: SpTheme.interFont(12, 400)
                color: SpTheme.colors.textMuted
            }
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            BusyIndicator {
                objectName: "picker-busy"
                anchors.verticalCenter: parent.verticalCenter
                visible: picker.busy
                running: picker.busy
                width: 20
                height: 20
            }
            SpText {
                objectName: "picker-value"
                anchors.verticalCenter: parent.verticalCenter
                visible: !picker.busy
                width: Math.min(implicitWidth, header.width * 0.45)
                text: picker.shownOption ? picker.shownOption.title : "Select"
                font: SpTheme.interFont(13, 500)
                color: SpTheme.colors.textSecondary
            }
            SpIcon {
                objectName: "picker-chevron"
                anchors.verticalCenter: parent.verticalCenter
                name: picker.expanded ? "chevron-up" : "chevron-down"
                size: 16
                width: size
                height: size
                color: SpTheme.colors.textMuted
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: picker.toggle()
        }
    }

    Item {
        id: reveal
        objectName: picker.objectName + "-options"
        width: parent.width
        height: picker.expanded ? body.implicitHeight + 8 : 0
        clip: true
        visible: height > 0
        Behavior on height { NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }

        Column {
            id: body
            width: parent.width
            spacing: 8

            SpText {
                objectName: "picker-empty"
                visible: picker.options.length === 0
                width: parent.width
                text: picker.emptyText
                font.family: SpTheme.interFamily
                font.pixelSize: 13
                font.italic: true
                color: SpTheme.colors.textMuted
            }
            Column {
                objectName: picker.objectName + "-tiles"
                visible: picker.rowCap <= 0 && picker.options.length > 0
                width: parent.width
                spacing: 4
                Repeater {
                    model: picker.rowCap <= 0 ? picker.options : []
                    delegate: PickerOptionTile {
                        required property var modelData
                        objectName: picker.objectName + "-option-" + modelData.key
                        width: parent.width
                        option: modelData
                        selected: modelData.key === picker.selectedKey
                        interactive: !picker.busy
                        onTapped: picker.select(modelData)
                    }
                }
            }
            CappedPickerOptionList {
                objectName: picker.objectName + "-list"
                tilePrefix: picker.objectName
                visible: picker.rowCap > 0 && picker.options.length > 0
                width: parent.width
                height: picker.rowCap > 0 ? picker.cappedHeight : 0
                options: picker.rowCap > 0 ? picker.options : []
                selectedKey: picker.selectedKey
                busy: picker.busy
                onSelect: (option) => picker.select(option)
            }
            Loader {
                objectName: "picker-extra"
                width: parent.width
                active: picker.extraControl !== null
                sourceComponent: picker.extraControl
            }
        }
    }

    Rectangle {
        width: parent.width
        height: 1
        visible: !picker.last
        color: SpTheme.colors.border
    }
}
