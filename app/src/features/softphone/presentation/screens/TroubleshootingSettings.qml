import QtQuick
import QtQuick.Controls.Basic
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The body of the "Troubleshooting" card: capture and its level, the account refresh, copying,
// saving and clearing the logs with the last action's result, and the local log timeline with
// its search and filters. Everything it shows is its model's (TroubleshootingSettingsModel).
Column {
    id: panel

    // The SessionController.
    property QtObject controller
    readonly property alias model: settings
    property bool logsOpen: false

    objectName: "troubleshooting"
    width: parent ? parent.width : implicitWidth
    spacing: 12

    TroubleshootingSettingsModel {
        id: settings
        controller: panel.controller
    }

    SpText {
        objectName: "troubleshooting-intro"
        width: parent.width
        text: "Capture detailed activity, reproduce the issue, then save the logs for support. Warnings, errors, and connection events are always retained locally."
        wrapMode: Text.Wrap
        maximumLineCount: 4
        font: SpTheme.interFont(13, 400)
        color: SpTheme.colors.textSecondary
    }

    Flow {
        width: parent.width
        spacing: 16
        Repeater {
            model: [
                { name: "troubleshooting-softphone", text: settings.softphoneText },
                { name: "troubleshooting-registration", text: settings.registrationText },
                { name: "troubleshooting-transport", text: settings.transportText },
                { name: "troubleshooting-storage", text: settings.storageText }
            ]
            delegate: SpText {
                required property var modelData
                objectName: modelData.name
                text: modelData.text
                font: SpTheme.interFont(12.5, 600)
                color: SpTheme.colors.textPrimary
            }
        }
    }

    Item {
        objectName: "capture-row"
        width: parent.width
        height: Math.max(captureText.implicitHeight, captureSwitch.implicitHeight) + 8

        Column {
            id: captureText
            anchors.left: parent.left
            anchors.right: captureSwitch.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            SpText {
                width: parent.width
                text: "Capture detailed logs"
                font: SpTheme.interFont(13.5, 600)
                color: SpTheme.colors.textPrimary
            }
            SpText {
                objectName: "capture-subtitle"
                width: parent.width
                text: settings.captureSubtitle
                wrapMode: Text.Wrap
                maximumLineCount: 3
                font: SpTheme.interFont(12, 400)
                color: SpTheme.colors.textMuted
            }
        }
        Switch {
            id: captureSwitch
            objectName: "capture-switch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            checked: settings.captureEnabled
            enabled: settings.captureControlsEnabled
            palette.base: SpTheme.colors.surfaceAlt
            palette.button: SpTheme.colors.surface
            palette.dark: SpTheme.colors.accentStrong
            palette.mid: SpTheme.colors.borderStrong
            palette.light: SpTheme.colors.surface
            palette.midlight: SpTheme.colors.border
            palette.highlight: SpTheme.colors.accent
            opacity: enabled ? 1 : 0.45
            Accessible.name: "Capture detailed logs"
            // The shown state is the log's: a press asks for the change and the model answers.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => settings.captureEnabled)
                settings.setCaptureEnabled(wanted)
            }
        }
    }

    Flow {
        width: parent.width
        spacing: 12

        Row {
            spacing: 10
            height: 36
            SpText {
                anchors.verticalCenter: parent.verticalCenter
                text: "Capture level"
                font: SpTheme.interFont(13, 600)
                color: SpTheme.colors.textPrimary
            }
            SettingsComboBox {
                objectName: "capture-level"
                width: 130
                model: settings.captureLevelOptions
                selectedValue: settings.captureLevel
                enabled: settings.captureControlsEnabled
                onActivated: settings.captureLevel = currentValue
            }
        }
        SpButton {
            objectName: "refresh-account-data"
            variant: "text"
            icon: "refresh"
            text: "Refresh account data"
            enabled: settings.refreshEnabled
            onClicked: settings.refresh()
        }
    }

    Flow {
        width: parent.width
        spacing: 10

        SpButton {
            objectName: "copy-diagnostics"
            variant: "outlined"
            icon: "copy"
            text: "Copy diagnostics"
            enabled: !settings.busy
            onClicked: settings.copyDiagnostics()
        }
        SpButton {
            objectName: "save-logs"
            variant: "filled"
            icon: "download"
            text: "Save logs"
            enabled: !settings.busy
            onClicked: settings.saveLogs()
        }
        SpButton {
            objectName: "clear-logs"
            variant: "outlined"
            icon: "trash"
            text: "Clear logs"
            enabled: !settings.busy
            onClicked: settings.clearLogs()
        }
    }

    SpText {
        objectName: "troubleshooting-status"
        width: parent.width
        visible: settings.statusMessage.length > 0
        text: settings.statusMessage
        wrapMode: Text.Wrap
        maximumLineCount: 3
        font: SpTheme.interFont(13, 600)
        color: SpTheme.colors.accentStrong
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    SpText {
        objectName: "troubleshooting-privacy"
        width: parent.width
        text: "Logs are sanitized before storage and export. History is limited by age and size; older entries may no longer be available even within seven days. Call and audio events have a separate bounded history. Nothing is uploaded automatically."
        wrapMode: Text.Wrap
        maximumLineCount: 4
        font: SpTheme.interFont(11.5, 400)
        color: SpTheme.colors.textMuted
    }
    SpText {
        objectName: "troubleshooting-dropped"
        width: parent.width
        visible: text.length > 0
        text: settings.droppedText
        wrapMode: Text.Wrap
        font: SpTheme.interFont(11.5, 600)
        color: SpTheme.colors.warning
    }
    SpText {
        objectName: "troubleshooting-evicted"
        width: parent.width
        visible: text.length > 0
        text: settings.evictedText
        wrapMode: Text.Wrap
        maximumLineCount: 3
        font: SpTheme.interFont(11.5, 600)
        color: SpTheme.colors.warning
    }

    // ---- the timeline, collapsed at first

    FocusScope {
        id: logsHeader
        objectName: "recent-logs-header"
        width: parent.width
        height: 52
        activeFocusOnTab: true

        Accessible.role: Accessible.Button
        Accessible.name: settings.recentTitle
        // Qt 6.4 has no expanded state for assistive technology: the description says it.
        Accessible.description: (panel.logsOpen) ? "expanded" : "collapsed"
        Accessible.onPressAction: panel.logsOpen = !panel.logsOpen
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                panel.logsOpen = !panel.logsOpen
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: SpTheme.colors.surfaceAlt
            border.width: logsHeader.activeFocus ? 2 : 0
            border.color: SpTheme.colors.accent
        }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.right: chevron.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            SpText {
                objectName: "recent-logs-title"
                width: parent.width
                text: settings.recentTitle
                font: SpTheme.interFont(13.5, 700)
                color: SpTheme.colors.textPrimary
            }
            SpText {
                width: parent.width
                text: "Search and filter the local timeline"
                font: SpTheme.interFont(12, 400)
                color: SpTheme.colors.textMuted
            }
        }
        SpIcon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: panel.logsOpen ? "chevron-up" : "chevron-down"
            size: 16
            width: size
            height: size
            color: SpTheme.colors.textMuted
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: panel.logsOpen = !panel.logsOpen
        }
    }

    Column {
        objectName: "recent-logs"
        width: parent.width
        visible: panel.logsOpen
        spacing: 10

        Flow {
            width: parent.width
            spacing: 10

            TextField {
                id: search
                objectName: "log-search"
                width: 260
                height: 36
                leftPadding: 34
                placeholderText: "Search logs"
                font: SpTheme.interFont(13, 400)
                color: SpTheme.colors.textPrimary
                placeholderTextColor: SpTheme.colors.textMuted
                selectionColor: SpTheme.colors.accentSoft
                selectedTextColor: SpTheme.colors.onAccentSoft
                Accessible.name: "Search logs"
                onTextChanged: settings.searchText = text
                background: Rectangle {
                    radius: 8
                    color: SpTheme.colors.surface
                    border.width: search.activeFocus ? 2 : 1
                    border.color: search.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
                }
                SpIcon {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: 16
                    width: size
                    height: size
                    color: SpTheme.colors.textMuted
                }
            }
            SettingsComboBox {
                objectName: "log-source"
                width: 170
                model: settings.sourceOptions
                selectedValue: settings.sourceFilter
                onActivated: settings.sourceFilter = currentValue
            }
            SettingsComboBox {
                objectName: "log-severity"
                width: 170
                model: settings.levelOptions
                selectedValue: settings.levelFilter
                onActivated: settings.levelFilter = currentValue
            }
        }

        SpText {
            objectName: "log-showing"
            width: parent.width
            text: settings.showingText
            font: SpTheme.interFont(12, 500)
            color: SpTheme.colors.textSecondary
        }

        Rectangle {
            objectName: "log-box"
            width: parent.width
            height: 300
            radius: 10
            color: SpTheme.colors.canvas
            border.color: SpTheme.colors.border

            ListView {
                id: list
                objectName: "log-list"
                anchors.fill: parent
                anchors.margins: 6
                clip: true
                spacing: 2
                boundsBehavior: Flickable.StopAtBounds
                visible: count > 0
                model: settings.logs
                ScrollBar.vertical: ScrollBar {}
                delegate: TroubleshootingLogRow {
                    width: list.width - 10
                    onToggle: settings.logs.toggleExpanded(key)
                    onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(index, ListView.Contain)
                    required property int index
                }
            }
            SpText {
                objectName: "log-empty"
                anchors.centerIn: parent
                visible: list.count === 0
                text: "No matching logs"
                font: SpTheme.interFont(13, 500)
                color: SpTheme.colors.textMuted
            }
        }
    }
}
