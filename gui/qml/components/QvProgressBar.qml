import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// A thin, rounded bar from 0 to 1. While indeterminate a short piece sweeps along the track.
ProgressBar {
    id: control
    property color barColor: Brand.primary
    from: 0
    to: 1
    implicitHeight: 8
    implicitWidth: 200

    background: Rectangle {
        implicitHeight: control.implicitHeight
        radius: height / 2
        color: Brand.track
    }

    contentItem: Item {
        implicitHeight: control.implicitHeight
        clip: true
        Rectangle {
            visible: !control.indeterminate
            width: Math.max(control.position > 0 ? height : 0, control.position * parent.width)
            height: parent.height
            radius: height / 2
            color: control.barColor
        }
        Rectangle {
            id: sweep
            visible: control.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: height / 2
            color: control.barColor
            opacity: 0.75
            NumberAnimation on x {
                running: control.indeterminate && control.visible
                loops: Animation.Infinite
                from: -sweep.width
                to: sweep.parent.width
                duration: 1400
                easing.type: Easing.InOutQuad
            }
        }
    }
}
