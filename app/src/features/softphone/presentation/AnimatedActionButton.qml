import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Softphone

// Pops the wrapped button in once, when it is made: after `delay` milliseconds it grows from 82 %
// to full size and fades in over 260 ms on an ease-out-back curve (the model's entrance
// progress). A negative delay, or the theme's transitions off, shows it at once.
Item {
    id: wrapper

    property int delay: 0
    property var rules: null
    property real elapsed: 0
    readonly property real progress: rules && delay >= 0 ? rules.progress(delay, elapsed) : 1
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: wrapper.progress
        scale: 0.82 + 0.18 * wrapper.progress
    }

    NumberAnimation {
        id: entrance
        target: wrapper
        property: "elapsed"
        from: 0
        to: Math.max(0, wrapper.delay) + 260
        duration: Math.max(0, wrapper.delay) + 260
    }
    Component.onCompleted: {
        if (SpTheme.transitionDuration > 0 && delay >= 0) entrance.start()
        else elapsed = Math.max(0, delay) + 260
    }
}
