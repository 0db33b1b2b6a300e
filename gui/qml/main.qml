import QtQuick 2.15
import QtQuick.Window 2.15

// The application's root window; the pages arrive with the application itself.
Window {
    id: root
    visible: true
    width: 640
    height: 480
    title: Qt.application.displayName
}
