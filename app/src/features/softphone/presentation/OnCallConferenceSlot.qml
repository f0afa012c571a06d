import QtQuick

// Stands in for the conference panel until it is built.
DesktopPlaceholder {
    property QtObject controller: null
    property var contacts: []
    objectName: "on-call-conference"
    implicitWidth: 480
    implicitHeight: 420
    label: "Three-way call"
}
