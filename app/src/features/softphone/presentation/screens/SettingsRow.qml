import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One row of a settings card: the label with an optional monospaced detail under it on the left
// (wrapped and whole, however narrow the column: the row grows with it);
// on the right the trailing control when one is given, else the value text in the value colour
// (the secondary text colour when none is given). A divider runs under it when asked.
Item {
    id: row

    property string label
    property string valueText
    property string detailText
    property color valueColor: SpTheme.colors.textSecondary
    property Component trailing: null
    property bool divider: false

    implicitHeight: Math.max(48, Math.max(left.implicitHeight, right.implicitHeight) + 20)
    width: parent ? parent.width : implicitWidth

    Column {
        id: left
        anchors.left: parent.left
        anchors.right: right.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        SpText {
            objectName: "settings-row-label"
            width: parent.width
            text: row.label
            font: SpTheme.interFont(13.5, 600)
            color: SpTheme.colors.textPrimary
        }
        SpText {
            objectName: "settings-row-detail"
            width: parent.width
            visible: row.detailText.length > 0
            text: row.detailText
            wrapMode: Text.Wrap
            maximumLineCount: undefined
            font.family: SpTheme.monoFamily
            font.pixelSize: 12
            color: SpTheme.colors.textMuted
        }
    }

    Item {
        id: right
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: trailingLoader.active ? trailingLoader.implicitWidth : value.implicitWidth
        implicitHeight: trailingLoader.active ? trailingLoader.implicitHeight : value.implicitHeight
        width: Math.min(implicitWidth, row.width * 0.6)
        height: implicitHeight

        Loader {
            id: trailingLoader
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            active: row.trailing !== null
            sourceComponent: row.trailing
        }
        SpText {
            id: value
            objectName: "settings-row-value"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            horizontalAlignment: Text.AlignRight
            visible: !trailingLoader.active && row.valueText.length > 0
            text: row.valueText
            font: SpTheme.interFont(13, 500)
            color: row.valueColor
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        visible: row.divider
        color: SpTheme.colors.border
    }
}
