import QtQuick 2.15
import "../Style"

// The final, confirming action (Launch, Yes).
QvButton {
    baseColor: Brand.accept
    hoverColor: Brand.acceptHover
    pressedColor: Qt.darker(Brand.acceptHover, 1.15)
}
