import QtQuick
import QtQuick.Window
import Quillmarsh.Theme
import Quillmarsh.Softphone

// The main window: frameless, 1280 × 910, the application's own title bar above the content, on
// the theme's page colour (the dark one until the appearance is known).
Window {
    id: root
    objectName: "mainWindow"
    width: 1280
    height: 910
    visible: true
    title: "Quillmarsh"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: SpTheme.colors.canvas

    DesktopTitleBar {
        id: titleBar
        objectName: "titleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }

    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom

        SpText {
            objectName: "placeholder"
            anchors.centerIn: parent
            textStyle: SpTheme.headlineMedium
            text: "Quillmarsh"
        }
    }
}
