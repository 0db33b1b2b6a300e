import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// A single-line entry with the brand's border, which turns to the brand colour while focused.
TextField {
    id: field
    implicitHeight: Brand.controlHeight + 2
    leftPadding: Brand.spacing
    rightPadding: Brand.spacing
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal
    color: enabled ? Brand.text : Brand.textSecondary
    placeholderTextColor: Brand.textDisabled
    selectionColor: Brand.primary
    selectedTextColor: Brand.textOnPrimary
    selectByMouse: true

    background: Rectangle {
        radius: Brand.radius
        color: field.enabled ? Brand.window : Brand.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Brand.borderFocus : Brand.border
    }
}
