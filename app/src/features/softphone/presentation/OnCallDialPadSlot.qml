import QtQuick

// Stands in for the on-call dial pad until it is built.
DesktopPlaceholder {
    property QtObject controller: null
    property var contacts: []
    objectName: "on-call-dial-pad"
    implicitWidth: 300
    implicitHeight: 520
    label: "Dial pad"
}
