import QtQuick
import QtQuick.Shapes

// A small turning progress ring: three quarters of a circle in one colour.
Item {
    id: ring

    property color color: "white"
    property real size: 22
    property real lineWidth: 2.5

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Loading"

    Shape {
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: ring.color
            strokeWidth: ring.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: ring.size / 2
                centerY: ring.size / 2
                radiusX: (ring.size - ring.lineWidth) / 2
                radiusY: (ring.size - ring.lineWidth) / 2
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: ring.visible
        }
    }
}
