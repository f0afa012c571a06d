import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone

// One line with the digits sent on the current call leg, which takes the keyboard so that the
// user can type 0-9, * and # to send tones. It takes focus (by a click or Tab) only while the call
// can be controlled and gives it up when that ends; keys that are not tones, and tones with
// Control, Meta or Alt, are left to the handlers above it. Holding a digit sends one tone.
//
//   DesktopDtmfHistory { controller: calls; width: parent.width }
Rectangle {
    id: history

    property var controller: null
    readonly property bool controllable: controller !== null && controller.canControlCall
    readonly property string title: DesktopDtmfRules.title(controller ? controller.activeTransferLeg : CallController.NoTransferLeg)
    readonly property var value: DesktopDtmfRules.value(controller ? controller.dtmfDigits : "",
                                                        controllable)
    // What the line announces as its value: the digits sent.
    readonly property string text: controller ? controller.dtmfDigits : ""

    objectName: "call-digits-history"
    implicitWidth: 260
    implicitHeight: 58
    radius: 10
    color: SpTheme.colors.surfaceAlt
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? SpTheme.colors.accent : SpTheme.colors.border
    activeFocusOnTab: controllable

    Accessible.role: Accessible.EditableText
    Accessible.readOnly: true
    Accessible.name: title
    Accessible.description: DesktopDtmfRules.accessibleHint
    Accessible.focusable: controllable

    onControllableChanged: if (!controllable && activeFocus) focus = false

    function takeFocus() {
        if (controllable) forceActiveFocus()
    }
    function handle(event, press) {
        const handling = DesktopDtmfRules.keyHandling(event.modifiers, event.text,
                                                      event.isAutoRepeat, press, controllable)
        event.accepted = handling.handled
        if (handling.send) controller.pressDtmf(event.text)
    }
    Keys.onPressed: (event) => handle(event, true)
    Keys.onReleased: (event) => handle(event, false)

    MouseArea {
        anchors.fill: parent
        cursorShape: history.controllable ? Qt.IBeamCursor : Qt.ArrowCursor
        onClicked: history.takeFocus()
    }

    SpText {
        id: heading
        objectName: "callDigitsTitle"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        text: history.title
        color: SpTheme.colors.textMuted
        font: SpTheme.font(10.5, 600, 0.4)
        Accessible.ignored: true
    }

    Flickable {
        id: strip
        objectName: "callDigitsScroller"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: heading.bottom
        anchors.bottom: parent.bottom
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.bottomMargin: 6
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        contentWidth: Math.max(width, digits.implicitWidth)
        contentHeight: height
        // The newest digits stay in view: each change goes back to the right end.
        function showNewest() { contentX = Math.max(0, contentWidth - width) }
        onContentWidthChanged: showNewest()
        onWidthChanged: showNewest()

        MouseArea {
            width: strip.contentWidth
            height: strip.height
            onClicked: history.takeFocus()
        }
        SpText {
            id: digits
            objectName: "callDigitsValue"
            anchors.verticalCenter: parent.verticalCenter
            text: history.value.text
            elide: Text.ElideNone
            textStyle: history.value.hint
                ? SpTheme.monoStyle(SpTheme.colors.textMuted, 10.5)
                : SpTheme.monoStyle(SpTheme.colors.textPrimary, 15)
            Accessible.ignored: true
        }
    }
}
