import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// One tab: the brand colour and a bar under it while chosen. A hidden tab takes no room.
TabButton {
    id: control
    implicitHeight: 42
    width: visible ? implicitWidth : 0
    implicitWidth: label.implicitWidth + 2 * Brand.spacing
    hoverEnabled: true
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal
    font.bold: checked

    contentItem: Text {
        id: label
        text: control.text
        font: control.font
        color: control.checked ? Brand.primary : control.hovered ? Brand.text : Brand.textSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        color: control.hovered && !control.checked ? Brand.surfaceHover : "transparent"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 3
            color: Brand.primary
            visible: control.checked
        }
    }
}
