import QtQuick
import QtQuick.Controls.Basic as Controls
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The call log's footer, under a rule: the range shown ("1–10 of 60 calls"), the page-size
// picker between "Show:" and "per page", and the page buttons around the current page number.
// When the log is too narrow for one line, the page buttons wrap below the range.
Item {
    id: footer

    // The log's CallLogPager.
    property QtObject pager: null

    readonly property alias sizeBox: sizeBox
    readonly property alias sizeMenu: sizeMenu

    implicitHeight: flow.implicitHeight + 1 + 24

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: SpTheme.colors.border
    }

    Flow {
        id: flow
        anchors.left: parent.left
        anchors.right: parent.right
        y: 13
        spacing: 12

        Row {
            id: left
            spacing: 8
            height: 30

            SpText {
                objectName: "call-log-range"
                anchors.verticalCenter: parent.verticalCenter
                text: footer.pager ? footer.pager.rangeText : ""
                color: SpTheme.colors.textSecondary
                font: SpTheme.font(12.5, 600)
                elide: Text.ElideNone
            }
            Item { width: 8; height: 1 }
            SpText {
                anchors.verticalCenter: parent.verticalCenter
                text: "Show:"
                color: SpTheme.colors.textMuted
                font: SpTheme.font(12.5, 500)
                elide: Text.ElideNone
            }
            FocusScope {
                id: sizeBox
                objectName: "call-log-page-size"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: sizeRow.implicitWidth + 20
                implicitHeight: 28
                width: implicitWidth
                height: implicitHeight
                activeFocusOnTab: true

                function openMenu() { sizeMenu.open() }

                Accessible.role: Accessible.ComboBox
                Accessible.name: "Calls per page"
                Accessible.onPressAction: sizeBox.openMenu()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space || event.key === Qt.Key_Down) {
                        event.accepted = true
                        sizeBox.openMenu()
                    }
                }

                Rectangle {
                    anchors.fill: parent
                    radius: 8
                    color: SpTheme.colors.surfaceAlt
                    border.width: sizeBox.activeFocus ? 2 : 1
                    border.color: sizeBox.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
                }
                Row {
                    id: sizeRow
                    anchors.centerIn: parent
                    spacing: 6
                    SpText {
                        objectName: "call-log-page-size-value"
                        anchors.verticalCenter: parent.verticalCenter
                        text: footer.pager ? String(footer.pager.pageSize) : ""
                        color: SpTheme.colors.textPrimary
                        font: SpTheme.font(12.5, 700)
                        elide: Text.ElideNone
                    }
                    SpIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        size: 14
                        name: "chevron-down"
                        color: SpTheme.colors.textMuted
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        sizeBox.forceActiveFocus(Qt.MouseFocusReason)
                        sizeMenu.opened ? sizeMenu.close() : sizeMenu.open()
                    }
                }
                HoverHandler { id: sizeHover }
                SpToolTip {
                    text: "Calls per page"
                    visible: sizeHover.hovered && !sizeMenu.opened
                }

                Controls.Popup {
                    id: sizeMenu
                    objectName: "call-log-page-size-menu"
                    parent: sizeBox
                    y: -height - 6
                    padding: 4
                    focus: true
                    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent
                    onOpened: {
                        const sizes = footer.pager ? footer.pager.pageSizes : []
                        const at = Math.max(0, sizes.indexOf(footer.pager.pageSize))
                        const item = choices.itemAt(at)
                        if (item) item.forceActiveFocus(Qt.PopupFocusReason)
                    }
                    onClosed: sizeBox.forceActiveFocus(Qt.PopupFocusReason)

                    background: Rectangle {
                        radius: 10
                        color: SpTheme.colors.surface
                        border.color: SpTheme.colors.border
                    }
                    contentItem: Column {
                        spacing: 2
                        Repeater {
                            id: choices
                            model: footer.pager ? footer.pager.pageSizes : []
                            delegate: FocusScope {
                                id: choice
                                required property int modelData
                                required property int index
                                readonly property bool current: footer.pager
                                                                && footer.pager.pageSize === modelData
                                objectName: "call-log-page-size-" + modelData
                                width: 84
                                height: 30
                                activeFocusOnTab: true

                                function choose() {
                                    sizeMenu.close()
                                    if (footer.pager) footer.pager.setPageSize(choice.modelData)
                                }

                                Accessible.role: Accessible.MenuItem
                                Accessible.name: String(modelData)
                                Accessible.checkable: true
                                Accessible.checked: current
                                Accessible.onPressAction: choice.choose()
                                Keys.onPressed: (event) => {
                                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                            || event.key === Qt.Key_Space) {
                                        event.accepted = true
                                        choice.choose()
                                    } else if (event.key === Qt.Key_Down || event.key === Qt.Key_Up) {
                                        event.accepted = true
                                        const next = choices.itemAt(
                                            (index + (event.key === Qt.Key_Down ? 1 : choices.count - 1))
                                            % choices.count)
                                        if (next) next.forceActiveFocus(Qt.TabFocusReason)
                                    }
                                }

                                Rectangle {
                                    anchors.fill: parent
                                    radius: 7
                                    color: choice.activeFocus || choiceTouch.containsMouse
                                           ? SpTheme.colors.surfaceAlt : "transparent"
                                    border.width: choice.activeFocus ? 1 : 0
                                    border.color: SpTheme.colors.accent
                                }
                                SpText {
                                    anchors.left: parent.left
                                    anchors.leftMargin: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: String(choice.modelData)
                                    color: choice.current ? SpTheme.colors.accentStrong
                                                          : SpTheme.colors.textPrimary
                                    font: SpTheme.font(12.5, choice.current ? 700 : 500)
                                }
                                SpIcon {
                                    objectName: "call-log-page-size-current"
                                    visible: choice.current
                                    anchors.right: parent.right
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 14
                                    height: 14
                                    size: 14
                                    name: "check"
                                    color: SpTheme.colors.accentStrong
                                }
                                MouseArea {
                                    id: choiceTouch
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: choice.choose()
                                }
                            }
                        }
                    }
                }
            }
            SpText {
                anchors.verticalCenter: parent.verticalCenter
                text: "per page"
                color: SpTheme.colors.textMuted
                font: SpTheme.font(12.5, 500)
                elide: Text.ElideNone
            }
        }

        // Pushes the page buttons to the right end when everything fits on one line.
        Item {
            width: Math.max(0, flow.width - left.width - pages.width - 2 * flow.spacing)
            height: 30
            visible: width > 0
        }

        Row {
            id: pages
            spacing: 8
            height: 30

            CallLogPageButton {
                objectName: "call-log-previous-page"
                icon: "chevron-left"
                label: "Previous page"
                enabled: footer.pager !== null && footer.pager.hasPreviousPage
                onPressed: footer.pager.showPreviousPage()
            }
            Rectangle {
                objectName: "call-log-page-number"
                width: Math.max(30, pageNumber.implicitWidth + 16)
                height: 30
                radius: 8
                color: SpTheme.colors.accentSoft
                SpText {
                    id: pageNumber
                    objectName: "call-log-page-number-text"
                    anchors.centerIn: parent
                    text: footer.pager ? String(footer.pager.page + 1) : "1"
                    color: SpTheme.colors.onAccentSoft
                    font: SpTheme.font(12.5, 800)
                    elide: Text.ElideNone
                }
            }
            CallLogPageButton {
                objectName: "call-log-next-page"
                icon: "chevron-right"
                label: "Next page"
                enabled: footer.pager !== null && footer.pager.hasNextPage
                onPressed: footer.pager.showNextPage()
            }
        }
    }
}
