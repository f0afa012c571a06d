import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets

// The sidebar's bottom entry "Settings" and its menu: Feature Codes (focused when the menu
// opens), Help (opens the support site) and Settings.
FocusScope {
    id: entry

    // DesktopSection's position: 3 featureCodes, 4 settings.
    property int section: 0
    signal select(int section)
    signal help()

    readonly property bool menuOpen: menu.opened

    implicitHeight: trigger.implicitHeight

    DesktopNavItem {
        id: trigger
        objectName: "settings-menu-trigger"
        width: entry.width
        focus: true
        label: "Settings"
        icon: "gear"
        // The arrow points down while the menu is open, up while it is closed.
        trailingIcon: menu.opened ? "chevron-down" : "chevron-up"
        selected: menu.opened || entry.section === 3 || entry.section === 4
        expandable: true
        expanded: menu.opened
        onTapped: menu.opened ? menu.close() : menu.open()

        DesktopMenuPanel {
            id: menu
            objectName: "settings-menu"
            trigger: trigger
            above: true
            initialFocus: featureCodesItem

            contentItem: Column {
                spacing: 2
                DesktopNavItem {
                    id: featureCodesItem
                    objectName: "settings-menu-feature-codes"
                    label: "Feature Codes"
                    icon: "hash"
                    minimumWidth: 212
                    width: 228
                    selected: entry.section === 3
                    onTapped: {
                        menu.close()
                        entry.select(3)
                    }
                }
                DesktopNavItem {
                    objectName: "settings-menu-help"
                    label: "Help"
                    icon: "help"
                    trailingIcon: "open-in-new"
                    minimumWidth: 212
                    width: 228
                    onTapped: {
                        menu.close()
                        entry.help()
                    }
                }
                DesktopNavItem {
                    objectName: "settings-menu-settings"
                    label: "Settings"
                    icon: "gear"
                    minimumWidth: 212
                    width: 228
                    selected: entry.section === 4
                    onTapped: {
                        menu.close()
                        entry.select(4)
                    }
                }
            }
        }
    }
}
