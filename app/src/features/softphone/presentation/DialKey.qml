import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// One key of the dial pad: a circle of `diameter` with the symbol and, when it has them, the
// letters in small type below. Disabled it shows at 40 % and ignores clicks. One button node for
// accessibility ("Send 5" in a call, else "2 ABC" or the symbol alone); its texts stay silent.
Item {
    id: key

    property string symbol
    property string letters
    property bool dtmf: false
    property real diameter: 67
    property var rules: null
    signal tapped(string symbol)

    implicitWidth: diameter
    implicitHeight: diameter
    opacity: enabled ? 1 : 0.4
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Button
    Accessible.name: rules ? rules.keyName(symbol, letters, dtmf) : symbol
    Accessible.onPressAction: key.press()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Space) {
            event.accepted = true
            key.press()
        }
    }
    function press() {
        if (key.enabled) key.tapped(key.symbol)
    }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: SpTheme.colors.surfaceAlt
        border.width: key.activeFocus ? 2 : 1
        border.color: key.activeFocus ? SpTheme.colors.accent : SpTheme.colors.border

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: SpTheme.colors.textPrimary
            opacity: touch.pressed ? 0.12 : (touch.containsMouse ? 0.05 : 0)
        }
    }
    Column {
        anchors.centerIn: parent
        spacing: 0

        SpText {
            objectName: "dialKeySymbol"
            anchors.horizontalCenter: parent.horizontalCenter
            text: key.symbol
            color: SpTheme.colors.textPrimary
            font: SpTheme.font(Math.round(key.diameter * 0.33), 500)
            elide: Text.ElideNone
            Accessible.ignored: true
        }
        SpText {
            objectName: "dialKeyLetters"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: key.letters.length > 0
            text: key.letters
            color: SpTheme.colors.textMuted
            font: SpTheme.font(9, 600, 1)
            elide: Text.ElideNone
            Accessible.ignored: true
        }
    }
    MouseArea {
        id: touch
        anchors.fill: parent
        enabled: key.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: key.press()
    }
}
