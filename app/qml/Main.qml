import QtQuick
import QtQuick.Window

// The main window: frameless, 1280 × 910, on the dark page colour until the theme arrives.
Window {
    id: root
    objectName: "mainWindow"
    width: 1280
    height: 910
    visible: true
    title: "Quillmarsh"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#0B1418"

    Text {
        objectName: "placeholder"
        anchors.centerIn: parent
        text: "Quillmarsh"
        color: "#E6EEF0"
        font.pixelSize: 28
    }
}
