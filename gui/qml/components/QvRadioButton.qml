import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// A round choice among several, in the brand's colours.
RadioButton {
    id: control
    spacing: Brand.spacing - 2
    padding: 2
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    indicator: Rectangle {
        x: control.leftPadding
        y: (control.height - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 9
        color: Brand.window
        border.width: control.checked || control.visualFocus ? 2 : 1
        border.color: control.checked || control.visualFocus ? Brand.primary : Brand.border
        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            color: control.enabled ? Brand.primary : Brand.textDisabled
            visible: control.checked
        }
    }

    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font: control.font
        color: control.enabled ? Brand.text : Brand.textDisabled
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
