import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// The preferences window's row of tabs over a thin rule.
TabBar {
    id: bar
    spacing: 0
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal
    background: Rectangle {
        color: Brand.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Brand.border
        }
    }
}
