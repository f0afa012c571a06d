import QtQuick
import QtQuick.Window
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Avatars
import Quillmarsh.Softphone

// Every shared component in the current theme, for screenshots (not part of the product).
Window {
    id: gallery
    objectName: "gallery"
    width: 1160
    height: 900
    visible: true
    flags: Qt.Window | Qt.FramelessWindowHint
    color: SpTheme.colors.canvas
    title: "Quillmarsh gallery"

    component Heading: SpText {
        textStyle: SpTheme.labelLarge
        color: SpTheme.colors.textMuted
        font: SpTheme.font(11, 800, 0.8)
    }

    component Panel: Rectangle {
        default property alias content: holder.data
        property string heading
        radius: 16
        color: SpTheme.colors.backdrop
        border.color: SpTheme.colors.border
        border.width: 1
        implicitHeight: holder.childrenRect.height + 58
        Heading {
            x: 18
            y: 16
            text: parent.heading
        }
        Item {
            id: holder
            x: 18
            y: 42
            width: parent.width - 36
            height: childrenRect.height
        }
    }

    AvatarScope {
        objectName: "galleryScope"
        anchors.fill: parent

        DesktopTitleBar {
            id: titleBar
            anchors.left: parent.left
            anchors.right: parent.right
        }

        Row {
            anchors.top: titleBar.bottom
            anchors.topMargin: 24
            anchors.left: parent.left
            anchors.leftMargin: 24
            spacing: 20

            Column {
                width: 540
                spacing: 20

                Panel {
                    width: parent.width
                    heading: "TYPE"
                    Column {
                        spacing: 6
                        SpText { textStyle: SpTheme.headlineMedium; text: "Good afternoon, Ada" }
                        SpText { textStyle: SpTheme.titleLarge; text: "Recent calls" }
                        SpText { textStyle: SpTheme.titleMedium; text: "Marguerite Okonkwo-Lindqvist" }
                        SpText { textStyle: SpTheme.bodyMedium; text: "Sales engineer at Tarnwick Freight" }
                        SpText { textStyle: SpTheme.labelLarge; text: "Call back" }
                        SpText { textStyle: SpTheme.monoStyle(undefined, 13); text: "+44 20 7946 0958 · ext 4471" }
                    }
                }

                Panel {
                    width: parent.width
                    heading: "SEGMENTED CONTROLS"
                    Column {
                        spacing: 12
                        SpSegmentedControl {
                            selectedValue: "all"
                            segments: [
                                SpSegment { value: "all"; label: "All"; icon: "clock"; count: 128 },
                                SpSegment { value: "missed"; label: "Missed"; icon: "phone"; count: 4 },
                                SpSegment { value: "voicemail"; label: "Voicemail"; icon: "voicemail" }
                            ]
                        }
                        SpSegmentedControl {
                            compact: true
                            selectedValue: "favorites"
                            segments: [
                                SpSegment { value: "all"; label: "Everyone"; icon: "users" },
                                SpSegment { value: "favorites"; label: "Favorites"; icon: "star-filled"; count: 12 },
                                SpSegment {
                                    value: "online"; label: "Online"
                                    iconView: Component { SpStatusDot { color: SpTheme.colors.success } }
                                }
                            ]
                        }
                    }
                }

                Panel {
                    width: parent.width
                    heading: "SEARCH FIELDS"
                    Column {
                        spacing: 12
                        SpContactSearchField { hintText: "Search name, number or company" }
                        SpContactSearchField { hintText: "Search"; text: "Okonkwo"; clearTooltip: "Clear search" }
                    }
                }

                Panel {
                    width: parent.width
                    heading: "AVATARS, BUTTONS AND STATUS"
                    Column {
                        spacing: 16
                        Row {
                            spacing: 14
                            SpAvatar { anchors.verticalCenter: parent.verticalCenter; size: 28; initials: "JD" }
                            SpAvatar { anchors.verticalCenter: parent.verticalCenter; size: 36; initials: "MO" }
                            SpAvatar { anchors.verticalCenter: parent.verticalCenter; size: 44; initials: "AL" }
                            SpAvatar { anchors.verticalCenter: parent.verticalCenter; size: 56; initials: "KW"; userId: "photo-user" }
                            SpAvatar { anchors.verticalCenter: parent.verticalCenter; size: 56; initials: "RB" }
                        }
                        Row {
                            spacing: 12
                            SpRoundIconButton { icon: "phone"; label: "Call"; action: () => {} }
                            SpRoundIconButton {
                                icon: "close"; label: "Hang up"; action: () => {}
                                background: SpTheme.colors.danger; foreground: SpTheme.colors.onAccent
                            }
                            SpRoundIconButton {
                                icon: "voicemail"; label: "Voicemail"; action: () => {}
                                background: SpTheme.colors.successSoft; foreground: SpTheme.colors.onSuccessSoft
                            }
                            SpRoundIconButton { icon: "users"; label: "Transfer"; size: 44; action: () => {} }
                            SpRoundIconButton { icon: "phone"; label: "Unavailable"; foreground: SpTheme.colors.textMuted }
                        }
                        Row {
                            spacing: 18
                            Repeater {
                                model: [
                                    { label: "Available", role: "success" },
                                    { label: "On a call", role: "danger" },
                                    { label: "Ringing", role: "warning" },
                                    { label: "Offline", role: "textMuted" }
                                ]
                                delegate: Row {
                                    required property var modelData
                                    spacing: 7
                                    SpStatusDot {
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: SpTheme.colors[modelData.role]
                                    }
                                    SpText {
                                        anchors.verticalCenter: parent.verticalCenter
                                        textStyle: SpTheme.bodyMedium
                                        text: modelData.label
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Column {
                width: 552
                spacing: 20

                Panel {
                    width: parent.width
                    heading: "CONTACT CARDS"
                    Column {
                        width: parent.width
                        spacing: 12

                        SpContactCard {
                            width: parent.width
                            name: "Kirsten Wahlberg"
                            initials: "KW"
                            userId: "photo-user"
                            isFavorite: true
                            subtitle: Component {
                                SpText { textStyle: SpTheme.monoStyle(undefined, 12); text: "+1 415 555 0132" }
                            }
                            favoriteAction: () => {}
                            hideAction: () => {}
                            callAction: () => {}
                        }
                        SpContactCard {
                            width: parent.width
                            name: "Marguerite Okonkwo-Lindqvist"
                            initials: "MO"
                            subtitle: Component {
                                SpText { textStyle: SpTheme.bodyMedium; text: "Sales engineer at Tarnwick Freight" }
                            }
                            menuButton: Component {
                                SpRoundIconButton {
                                    icon: "more"; label: "More"; size: 30; action: () => {}
                                    background: SpTheme.colors.surfaceAlt; foreground: SpTheme.colors.textSecondary
                                }
                            }
                            favoriteAction: () => {}
                            hideAction: () => {}
                            callAction: () => {}
                        }
                        SpContactCard {
                            width: parent.width
                            name: "<b>Robert</b> Bloom"
                            initials: "RB"
                            subtitle: Component {
                                SpText { textStyle: SpTheme.bodyMedium; text: "Shown as typed, tags and all" }
                            }
                            favoriteAction: () => {}
                            hideAction: () => {}
                            callAction: () => {}
                        }
                        SpContactCard {
                            width: parent.width
                            name: "Hidden Contact"
                            initials: "HC"
                            isHidden: true
                            subtitle: Component {
                                SpText { textStyle: SpTheme.bodyMedium; text: "Hidden: drawn at 60 %" }
                            }
                            favoriteAction: () => {}
                            hideAction: () => {}
                            callAction: () => {}
                        }
                        SpContactCard {
                            width: parent.width
                            name: "No Number"
                            initials: "NN"
                            subtitle: Component {
                                SpText { textStyle: SpTheme.bodyMedium; text: "No call action: the call button is greyed" }
                            }
                        }
                    }
                }

                Panel {
                    width: parent.width
                    heading: "GLYPHS"
                    Grid {
                        objectName: "galleryGlyphs"
                        columns: 14
                        rowSpacing: 14
                        columnSpacing: 16
                        Repeater {
                            model: ["search", "close", "star", "star-filled", "eye-off", "phone", "users",
                                    "clock", "voicemail", "more", "dial-pad", "person", "gear", "hash",
                                    "help", "open-in-new", "log-out", "arrow-left", "arrow-right",
                                    "arrow-up-right", "arrow-down-left", "sync", "error",
                                    "caption-minimize", "caption-maximize", "caption-restore", "caption-close"]
                            delegate: SpIcon {
                                required property string modelData
                                required property int index
                                name: modelData
                                size: 20
                                color: index % 3 === 0 ? SpTheme.colors.accentStrong : SpTheme.colors.textSecondary
                            }
                        }
                    }
                }

                Panel {
                    width: parent.width
                    heading: "PALETTE"
                    Grid {
                        columns: 4
                        rowSpacing: 8
                        columnSpacing: 8
                        Repeater {
                            model: ["canvas", "backdrop", "surface", "surfaceAlt", "surfaceStrong",
                                    "textPrimary", "textSecondary", "textMuted", "border", "borderStrong",
                                    "accent", "accentStrong", "accentSoft", "onAccentSoft", "onAccent",
                                    "danger", "dangerSoft", "onDangerSoft", "success", "successSoft",
                                    "onSuccessSoft", "warning", "warningSoft", "onWarningSoft"]
                            delegate: Row {
                                required property string modelData
                                width: 123
                                spacing: 6
                                Rectangle {
                                    width: 16
                                    height: 16
                                    radius: 5
                                    color: SpTheme.colors[modelData]
                                    border.color: SpTheme.colors.borderStrong
                                    border.width: 1
                                }
                                SpText {
                                    width: 100
                                    anchors.verticalCenter: parent.verticalCenter
                                    textStyle: SpTheme.monoStyle(undefined, 10)
                                    text: modelData
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
