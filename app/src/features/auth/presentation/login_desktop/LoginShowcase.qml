import QtQuick
import QtQuick.Window
import Quillmarsh.Theme

// The sign-in screen's right half: the showcase picture filling the panel under a dark veil,
// and a centred, scrollable column at most 500 wide with the heading, the paragraph and three
// figures with their captions.
Item {
    id: showcase

    clip: true

    Image {
        objectName: "login-showcase-image"
        anchors.fill: parent
        source: "assets/images/webphone-login.jpg"
        fillMode: Image.PreserveAspectCrop
        asynchronous: false
        smooth: true
        // Out of the shared image cache: the decoded picture goes with the sign-in screen, together
        // with its scene-graph texture, instead of staying for the whole session.
        cache: false
        // Decoded at the largest size the panel can take on this screen (half its width, its whole
        // height), never above the file's 1200 × 1400: on a 1280 × 1024 screen 878 × 1024 pixels
        // (3.6 MB, and as much again for the texture) in place of 6.7 MB. The size follows the
        // screen, not the window, so resizing the window decodes nothing again.
        // Before the screen is known both are 0: the whole picture.
        sourceSize.width: Math.min(1200, Math.ceil(Screen.width * Screen.devicePixelRatio / 2))
        sourceSize.height: Math.min(1400, Math.ceil(Screen.height * Screen.devicePixelRatio))
    }
    Rectangle {
        objectName: "login-showcase-veil"
        anchors.fill: parent
        color: "#0b1220"
        opacity: 0.55
    }

    Flickable {
        id: flick
        objectName: "login-showcase-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 96)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            objectName: "login-showcase-column"
            width: Math.min(500, flick.width - 64)
            x: (flick.width - width) / 2
            y: (flick.contentHeight - implicitHeight) / 2
            spacing: 20

            Text {
                objectName: "login-showcase-heading"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Your Business Phone,\nReady for Action"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "white"
                font: SpTheme.interFont(38, 800, -0.8)
                lineHeight: 1.1
            }
            Text {
                objectName: "login-showcase-paragraph"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Make and receive calls, manage voicemail, transfer calls,\n"
                      + "and collaborate with your team \u2014 all from your browser."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Qt.rgba(1, 1, 1, 0.85)
                font: SpTheme.interFont(15, 400)
                lineHeight: 1.3
            }
            Item { width: 1; height: 8 }
            Row {
                id: figures
                objectName: "login-showcase-figures"
                width: parent.width

                Repeater {
                    model: [
                        { figure: "1", caption: "simple way to call\nfrom anywhere you\nwork" },
                        { figure: "0", caption: "desk-phone\ndependency (just\nsign in and go)" },
                        { figure: "100%", caption: "focused on delivering\nfive-star customer\nexperiences" }
                    ]
                    delegate: Column {
                        required property var modelData
                        required property int index
                        objectName: "login-showcase-figure-" + index
                        width: figures.width / 3
                        spacing: 6
                        Text {
                            objectName: "login-showcase-figure-" + index + "-value"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: modelData.figure
                            textFormat: Text.PlainText
                            color: "white"
                            font: SpTheme.interFont(40, 800, -1)
                        }
                        Text {
                            objectName: "login-showcase-figure-" + index + "-caption"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: modelData.caption
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Qt.rgba(1, 1, 1, 0.78)
                            font: SpTheme.interFont(13, 500)
                            lineHeight: 1.25
                        }
                    }
                }
            }
        }
    }
}
