import QtQuick
import QtQuick.Shapes

// A small turning progress ring: three quarters of a circle in one colour.
Item {
    id: ring

    property color color: "white"
    property real size: 18
    property real lineWidth: 2

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "In progress"

    Shape {
        id: shape
        anchors.fill: parent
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
                startAngle: -90
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            running: ring.visible
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
        }
    }
}
