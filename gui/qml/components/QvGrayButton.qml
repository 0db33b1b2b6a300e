import QtQuick 2.15
import "../Style"

// A secondary action beside the main one (Back, Browse, No).
QvButton {
    baseColor: Brand.surface
    hoverColor: Brand.surfaceHover
    pressedColor: Brand.surfacePressed
    textColor: Brand.text
    borderColor: Brand.border
}
