import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// Twelve keys that send one call tone per click, three to a row 8 pixels apart, at their natural
// height (the hosts scroll). A key is enabled only while the call can be controlled; each is one
// button "Send <symbol>", its texts not announced apart.
//
//   DesktopDtmfKeypad { controller: calls; width: 240 }
Item {
    id: keypad

    property var controller: null
    readonly property bool controllable: controller !== null && controller.canControlCall
    readonly property int gap: 8
    readonly property real keyWidth: Math.max(40, (width - 2 * gap) / 3)

    implicitWidth: 3 * 64 + 2 * gap
    implicitHeight: grid.height

    Grid {
        id: grid
        columns: 3
        columnSpacing: keypad.gap
        rowSpacing: keypad.gap

        Repeater {
            model: DesktopDtmfRules.keys

            Item {
                id: key
                required property var modelData
                readonly property string symbol: modelData.symbol
                readonly property string letters: modelData.letters

                objectName: "dtmf-" + symbol
                width: keypad.keyWidth
                height: Math.round(Math.max(40, keypad.keyWidth * 0.62))
                enabled: keypad.controllable
                opacity: enabled ? 1 : 0.45
                activeFocusOnTab: enabled

                Accessible.role: Accessible.Button
                Accessible.name: "Send " + symbol
                Accessible.onPressAction: key.press()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        event.accepted = true
                        key.press()
                    }
                }
                function press() {
                    if (key.enabled && keypad.controller) keypad.controller.pressDtmf(symbol)
                }

                Rectangle {
                    anchors.fill: parent
                    radius: 10
                    color: SpTheme.colors.surfaceAlt
                    border.width: key.activeFocus ? 2 : 0
                    border.color: SpTheme.colors.accent

                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: SpTheme.colors.textPrimary
                        opacity: touch.pressed ? 0.12 : (touch.containsMouse ? 0.05 : 0)
                    }
                }
                Column {
                    anchors.centerIn: parent
                    spacing: 0

                    SpText {
                        objectName: "dtmfSymbol"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: key.symbol
                        color: SpTheme.colors.textPrimary
                        font: SpTheme.font(17, 600)
                        elide: Text.ElideNone
                        Accessible.ignored: true
                    }
                    SpText {
                        objectName: "dtmfLetters"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: key.letters.length > 0
                        text: key.letters
                        color: SpTheme.colors.textMuted
                        font: SpTheme.font(9, 600, 0.8)
                        elide: Text.ElideNone
                        Accessible.ignored: true
                    }
                }
                MouseArea {
                    id: touch
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: key.press()
                }
            }
        }
    }
}
