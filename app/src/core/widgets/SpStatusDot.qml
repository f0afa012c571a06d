import QtQuick

// A status light: a circle of 7 × 7 in the colour with a halo of the same colour at 20 %
// opacity reaching 2.5 beyond it. The size input does not change the drawing.
Item {
    id: dot

    property color color
    property real size: 7

    implicitWidth: 7
    implicitHeight: 7
    width: 7
    height: 7

    Rectangle {
        objectName: "statusDotHalo"
        anchors.centerIn: parent
        width: 12
        height: 12
        radius: 6
        color: Qt.rgba(dot.color.r, dot.color.g, dot.color.b, dot.color.a * 0.2)
    }
    Rectangle {
        anchors.fill: parent
        radius: 3.5
        color: dot.color
    }
}
