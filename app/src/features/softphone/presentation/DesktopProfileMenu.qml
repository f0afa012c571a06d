import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The sidebar's account area: the user's photo, name, account and connection status, opening
// the account menu with "Sign out". While signing out the trigger shows a spinner and does
// nothing; the state behind it (SoftphoneDesktopState) guards the sign-out itself.
FocusScope {
    id: area

    property string displayName
    property string username
    property string accountName
    property string initials
    property string userId
    property bool inCall: false
    property string statusLabel
    property color dotColor
    property bool signingOut: false
    signal signOutRequested()

    readonly property bool menuOpen: menu.opened

    implicitHeight: trigger.height

    // The hover that shows the tooltip belongs to the area, not to the trigger: the trigger is
    // disabled while signing out, and a disabled item gets no hover, so "Signing out…" could never
    // show from inside it.
    HoverHandler {
        id: areaHover
    }
    SpToolTip {
        objectName: "profile-menu-tooltip"
        visible: areaHover.hovered && !status.pointerOn
        text: area.signingOut ? "Signing out…" : "Account menu · " + area.statusLabel
    }

    Item {
        id: trigger
        objectName: "profile-menu-trigger"
        width: area.width
        // 60 high; taller when the status needs a second line.
        height: Math.max(60, details.implicitHeight + 16)
        activeFocusOnTab: !area.signingOut
        focus: true
        enabled: !area.signingOut

        Accessible.role: Accessible.Button
        Accessible.name: "Account menu for " + area.displayName
        // Qt 6.4 has no expanded state for assistive technology: the description says it.
        Accessible.description: menu.opened ? "Expanded" : "Collapsed"
        Accessible.onPressAction: trigger.toggle()

        function toggle() {
            if (area.signingOut)
                return
            if (menu.opened)
                menu.close()
            else
                menu.open()
        }

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                event.accepted = true
                trigger.toggle()
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: menu.opened ? SpTheme.colors.accentSoft
                 : (hover.containsMouse || trigger.activeFocus) ? SpTheme.colors.surfaceStrong
                 : "transparent"
            border.width: trigger.activeFocus ? 1 : 0
            border.color: SpTheme.colors.accent
        }

        Row {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8

            SpAvatar {
                objectName: "profile-menu-avatar"
                anchors.verticalCenter: parent.verticalCenter
                size: 32
                initials: area.initials
                userId: area.userId
            }
            Column {
                id: details
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 40 - (spinner.visible ? 22 : 0)
                spacing: 2
                SpText {
                    objectName: "profile-menu-name"
                    width: parent.width
                    text: area.displayName
                    color: SpTheme.colors.textPrimary
                    font: SpTheme.font(13.5, 700, 0)
                }
                Row {
                    width: parent.width
                    spacing: 6
                    SpStatusDot {
                        objectName: "profile-menu-status-dot"
                        // Beside the first line of the status.
                        y: Math.max(0, (status.contentHeight / Math.max(1, status.lineCount)
                                        - height) / 2)
                        color: area.dotColor
                    }
                    SpText {
                        id: status
                        objectName: "profile-menu-status"
                        width: parent.width - 13
                        text: area.accountName + " · " + area.statusLabel
                        color: SpTheme.colors.textMuted
                        font: SpTheme.font(11, 500, 0)
                        // The state is never cut: a long line wraps (at most three lines, then
                        // it ends in …, and the whole line is what assistive technology reads
                        // and what the pointer shows).
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        // The trigger's mouse area lies above this line and takes its hover,
                        // so the pointer is placed by the area's coordinates.
                        readonly property bool pointerOn: status.truncated && hover.containsMouse
                            && status.contains(status.mapFromItem(hover, hover.mouseX, hover.mouseY))
                        Accessible.name: text

                        SpToolTip {
                            objectName: "profile-menu-status-tooltip"
                            text: status.text
                            visible: status.pointerOn
                        }
                    }
                }
            }
            Controls.BusyIndicator {
                id: spinner
                objectName: "profile-menu-spinner"
                visible: area.signingOut
                running: area.signingOut
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                padding: 0
                Accessible.name: "Signing out"
            }
        }

        MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            onClicked: trigger.toggle()
        }


        DesktopMenuPanel {
            id: menu
            objectName: "profile-menu"
            trigger: trigger
            initialFocus: signOutItem

            contentItem: Column {
                spacing: 4
                Row {
                    spacing: 10
                    leftPadding: 8
                    topPadding: 6
                    bottomPadding: 6
                    // Drawn in the window's overlay, it finds the photos through the menu's
                    // trigger, inside the window's avatar scope.
                    SpAvatar {
                        objectName: "profile-menu-header-avatar"
                        anchors.verticalCenter: parent.verticalCenter
                        size: 32
                        initials: area.initials
                        userId: area.userId
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        SpText {
                            objectName: "profile-menu-header-name"
                            width: 164
                            text: area.displayName
                            color: SpTheme.colors.textPrimary
                            font: SpTheme.font(13, 700, 0)
                        }
                        SpText {
                            objectName: "profile-menu-header-username"
                            visible: area.username !== ""
                            width: 164
                            text: area.username
                            color: SpTheme.colors.textMuted
                            font: SpTheme.font(11.5, 500, 0)
                        }
                    }
                }
                Rectangle {
                    width: signOutItem.width
                    height: 1
                    color: SpTheme.colors.border
                }
                DesktopNavItem {
                    id: signOutItem
                    objectName: "profile-menu-sign-out"
                    width: 228
                    label: "Sign out"
                    icon: "log-out"
                    minimumWidth: 212
                    enabled: !area.signingOut
                    onTapped: {
                        menu.close()
                        area.signOutRequested()
                    }
                }
            }
        }
    }
}
