import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The call-queue agent's pill: indicator, running time, then the availability switch and "End
// session" during a session, or "Begin session" outside one. Its state is QueueSessionPillModel.
// Qt 6.4 has no live regions: what should be announced is an alert message.
Item {
    id: pill

    property QtObject controller
    property SpSnackBarHost snackBars
    readonly property alias model: model

    function tone(role) {
        return SpTheme.colors[role] !== undefined ? SpTheme.colors[role] : SpTheme.colors.textMuted
    }

    objectName: "queue-session-pill"
    visible: model.shown
    implicitWidth: model.agentKnown ? row.implicitWidth + 16 : checking.implicitWidth
    implicitHeight: model.agentKnown ? 36 : checking.implicitHeight

    QueueSessionPillModel {
        id: model
        controller: pill.controller
        snackBars: pill.snackBars
    }

    SpText {
        id: checking
        objectName: "queue-pill-checking"
        visible: !model.agentKnown
        width: Math.min(implicitWidth, 420)
        text: model.checkingText
        color: SpTheme.colors.textMuted
        wrapMode: Text.Wrap
        maximumLineCount: 2
        font: SpTheme.font(12, 500, 0)
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text

        // A text longer than its two lines ends in …; the pointer shows it whole.
        HoverHandler {
            id: checkingHover
        }
        SpToolTip {
            objectName: "queue-pill-checking-tooltip"
            text: checking.text
            visible: checkingHover.hovered && checking.truncated
        }
    }

    Rectangle {
        visible: model.agentKnown
        anchors.fill: parent
        radius: 18
        color: SpTheme.colors.surfaceAlt
        border.color: SpTheme.colors.border

        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 8
            spacing: 8

            Item {
                id: indicator
                objectName: "queue-pill-indicator"
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: model.alert ? Accessible.AlertMessage : Accessible.Indicator
                Accessible.name: model.message

                Controls.BusyIndicator {
                    objectName: "queue-pill-spinner"
                    visible: model.indicator === QueueSessionPillModel.Spinner
                    running: visible
                    anchors.fill: parent
                    padding: 0
                }
                SpIcon {
                    objectName: "queue-pill-icon"
                    visible: model.indicator === QueueSessionPillModel.Error
                             || model.indicator === QueueSessionPillModel.Sync
                    anchors.centerIn: parent
                    size: 16
                    name: model.indicator === QueueSessionPillModel.Error ? "error" : "sync"
                    color: pill.tone(model.indicatorRole)
                }
                Rectangle {
                    objectName: "queue-pill-dot"
                    visible: model.indicator === QueueSessionPillModel.Dot
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: pill.tone(model.indicatorRole)
                }
                MouseArea {
                    id: indicatorHover
                    anchors.fill: parent
                    hoverEnabled: true
                }
                SpToolTip {
                    objectName: "queue-pill-tooltip"
                    visible: indicatorHover.containsMouse
                    text: model.message
                }
            }
            SpText {
                objectName: "queue-pill-elapsed"
                anchors.verticalCenter: parent.verticalCenter
                text: model.elapsed
                color: model.elapsedMuted ? SpTheme.colors.textMuted : SpTheme.colors.textPrimary
                font.family: SpTheme.monoFamily
                font.pixelSize: 13
                Accessible.name: "Queue session elapsed time"
            }
            SpText {
                objectName: "queue-pill-on-call"
                visible: model.active && model.onCallLabel
                anchors.verticalCenter: parent.verticalCenter
                text: "On Call"
                color: SpTheme.colors.accent
                font: SpTheme.font(12, 700, 0)
            }
            QueueButton {
                objectName: "queue-pill-ready"
                visible: model.active
                anchors.verticalCenter: parent.verticalCenter
                label: model.readyLabel
                foreground: pill.tone(model.readyTextRole)
                background: model.readyFillRole === "" ? "transparent"
                    : Qt.rgba(pill.tone(model.readyFillRole).r, pill.tone(model.readyFillRole).g,
                              pill.tone(model.readyFillRole).b, 0.13)
                selected: model.readySelected
                enabled: model.readyEnabled
                onPressed: model.act("ready")
            }
            QueueButton {
                objectName: "queue-pill-away"
                visible: model.active
                anchors.verticalCenter: parent.verticalCenter
                label: model.awayLabel
                foreground: pill.tone(model.awayTextRole)
                background: model.awayFillRole === "" ? "transparent"
                    : Qt.rgba(pill.tone(model.awayFillRole).r, pill.tone(model.awayFillRole).g,
                              pill.tone(model.awayFillRole).b, 0.13)
                selected: model.awaySelected
                enabled: model.awayEnabled
                onPressed: model.act("away")
            }
            QueueButton {
                objectName: "queue-pill-end"
                visible: model.active
                anchors.verticalCenter: parent.verticalCenter
                label: "End session"
                foreground: SpTheme.colors.onDangerSoft
                background: SpTheme.colors.dangerSoft
                enabled: model.endEnabled
                onPressed: model.act("logout")
            }
            QueueButton {
                objectName: "queue-pill-begin"
                visible: !model.active
                anchors.verticalCenter: parent.verticalCenter
                label: "Begin session"
                foreground: "white"
                background: SpTheme.colors.accent
                enabled: model.beginEnabled
                onPressed: model.act("login")
            }
        }
    }
}
