import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// The sidebar's bottom entry "Settings" and its menu: Feature Codes (focused when the menu
// opens), Help (opens the support site) and Settings.
FocusScope {
    id: entry

    // A DesktopSection.
    property int section: DesktopSection.Home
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
        selected: menu.opened || entry.section === DesktopSection.FeatureCodes || entry.section === DesktopSection.Settings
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
                    selected: entry.section === DesktopSection.FeatureCodes
                    onTapped: {
                        menu.close()
                        entry.select(DesktopSection.FeatureCodes)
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
                    selected: entry.section === DesktopSection.Settings
                    onTapped: {
                        menu.close()
                        entry.select(DesktopSection.Settings)
                    }
                }
            }
        }
    }
}
