import QtQuick
import Quillmarsh.Theme

// A thin linear progress line without a known end: a segment in the accent colour sweeps over a
// soft track while `running`.
Rectangle {
    id: bar

    property bool running: true

    implicitHeight: 4
    implicitWidth: 200
    radius: height / 2
    color: SpTheme.colors.accentSoft
    clip: true

    Accessible.role: Accessible.ProgressBar

    Rectangle {
        id: sweep
        objectName: "progressSweep"
        width: bar.width * 0.35
        height: bar.height
        radius: bar.radius
        color: SpTheme.colors.accent

        NumberAnimation on x {
            running: bar.running && bar.visible
            loops: Animation.Infinite
            from: -sweep.width
            to: bar.width
            duration: 1200
            easing.type: Easing.InOutQuad
        }
    }
}
