import QtQuick
import QtQuick.Window
import Quillmarsh.Theme
import Quillmarsh.Softphone

// The application's own title bar: 44 high on surface with a border rule along its bottom, the
// product name centred, drag-to-move over its whole width (a double click maximises or restores),
// and the caption buttons at the right: minimise, maximise or restore, close (closing hides the
// window; the program keeps running).
Rectangle {
    id: bar

    implicitHeight: 44
    height: 44
    color: SpTheme.colors.surface

    DesktopWindowControls {
        id: controls
        objectName: "windowControls"
        window: bar.Window.window
    }

    MouseArea {
        id: dragArea
        objectName: "titleBarDragArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        property point pressedAt
        property bool dragging: false
        onPressed: (mouse) => {
            pressedAt = Qt.point(mouse.x, mouse.y)
            dragging = false
        }
        onPositionChanged: (mouse) => {
            if (dragging || !pressed)
                return
            if (Math.abs(mouse.x - pressedAt.x) + Math.abs(mouse.y - pressedAt.y) >= 3) {
                dragging = true
                controls.startDragging()
            }
        }
        onDoubleClicked: controls.toggleMaximized()
    }

    SpText {
        objectName: "titleBarTitle"
        anchors.centerIn: parent
        text: "Quillmarsh"
        color: SpTheme.colors.textSecondary
        font: SpTheme.font(12.5, 700, -0.1)
    }

    Row {
        objectName: "windowControlButtons"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom

        CaptionButton {
            objectName: "captionMinimize"
            icon: "caption-minimize"
            tooltip: "Minimize"
            onPressed: controls.minimize()
        }
        CaptionButton {
            objectName: "captionMaximize"
            icon: controls.isMaximized ? "caption-restore" : "caption-maximize"
            tooltip: controls.isMaximized ? "Restore" : "Maximize"
            onPressed: controls.toggleMaximized()
        }
        CaptionButton {
            objectName: "captionClose"
            icon: "caption-close"
            tooltip: "Close"
            closeButton: true
            onPressed: controls.close()
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: SpTheme.colors.border
    }
}
