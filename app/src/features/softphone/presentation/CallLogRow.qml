import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// One call of the log, 61 pixels with a rule below: the caller (avatar, name over number), the
// time, the duration or a muted em dash, the type's badge, and a round button that calls the
// number back. The row itself does nothing when clicked. Every text from the call is plain text.
Item {
    id: row

    // A call as recentCallForQml makes it.
    property var call: ({})
    // The columns' widths, from the log's header.
    property real contactWidth
    property real timeWidth
    property real durationWidth
    property real typeWidth
    signal callBack(string name, string number, string initials)

    readonly property alias callButton: callButton
    // The call button has the keyboard focus (the round button's face takes it).
    readonly property bool buttonFocused: callButton.Window.activeFocusItem !== null
                                          && callButton.Window.activeFocusItem.parent === callButton

    objectName: "call-log-row-" + (call.id || "")
    implicitHeight: 61
    height: 61

    Row {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: rule.top

        Item {
            width: row.contactWidth
            height: parent.height
            SpAvatar {
                id: avatar
                objectName: "call-log-avatar"
                anchors.verticalCenter: parent.verticalCenter
                size: 36
                initials: row.call.initials || ""
                phoneNumber: row.call.number || ""
            }
            Column {
                anchors.left: avatar.right
                anchors.leftMargin: 12
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                SpText {
                    objectName: "call-log-name"
                    width: parent.width
                    text: row.call.name || ""
                    Accessible.name: text
                    color: SpTheme.colors.textPrimary
                    font: SpTheme.font(13, 700)
                }
                SpText {
                    objectName: "call-log-number"
                    width: parent.width
                    text: row.call.number || ""
                    Accessible.name: text
                    textStyle: SpTheme.monoStyle(SpTheme.colors.textSecondary, 12)
                }
            }
        }
        Item {
            width: row.timeWidth
            height: parent.height
            SpText {
                objectName: "call-log-time"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 8
                text: row.call.time || ""
                color: SpTheme.colors.textSecondary
                font: SpTheme.font(12.5, 500)
            }
        }
        Item {
            width: row.durationWidth
            height: parent.height
            SpText {
                objectName: "call-log-duration"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 8
                visible: row.call.hasDuration === true
                text: row.call.duration || ""
                textStyle: SpTheme.monoStyle(SpTheme.colors.textSecondary, 12)
            }
            SpText {
                objectName: "call-log-no-duration"
                anchors.verticalCenter: parent.verticalCenter
                visible: row.call.hasDuration !== true
                text: "\u2014"
                color: SpTheme.colors.textMuted
                font: SpTheme.font(12.5, 500)
            }
        }
        Item {
            width: row.typeWidth
            height: parent.height
            CallTypePill {
                objectName: "call-log-type"
                anchors.verticalCenter: parent.verticalCenter
                label: row.call.typeLabel || ""
                tint: row.call.typeColor || "transparent"
            }
        }
        Item {
            width: 34
            height: parent.height
            SpRoundIconButton {
                id: callButton
                objectName: "call-log-call"
                anchors.verticalCenter: parent.verticalCenter
                size: 34
                icon: "phone"
                label: "Call " + (row.call.name || "")
                action: function () {
                    row.callBack(row.call.name || "", row.call.number || "", row.call.initials || "")
                }
                // The round button takes the focus on Tab; the keys it leaves come here.
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        event.accepted = true
                        callButton.action()
                    }
                }
                Rectangle {
                    objectName: "call-log-call-focus"
                    anchors.fill: parent
                    anchors.margins: -3
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: SpTheme.colors.accent
                    visible: row.buttonFocused
                }
            }
        }
    }
    Rectangle {
        id: rule
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: SpTheme.colors.border
    }
}
