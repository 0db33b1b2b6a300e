import QtQuick 2.15
import "../Style"

// A small, bright button that leads to the account's plans.
QvButton {
    baseColor: Brand.upgrade
    hoverColor: Brand.upgradeHover
    pressedColor: Qt.darker(Brand.upgradeHover, 1.15)
    implicitHeight: 26
    implicitWidth: contentItem.implicitWidth + 2 * Brand.spacing
    fontSize: Brand.fontSmall
}
