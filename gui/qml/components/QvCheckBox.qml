import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// A check box with the brand's tick; ticked until its page says otherwise.
CheckBox {
    id: control
    checked: true
    spacing: Brand.spacing - 2
    padding: 2
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    indicator: Rectangle {
        x: control.leftPadding
        y: (control.height - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 4
        color: control.checked ? (control.enabled ? Brand.primary : Brand.textDisabled) : Brand.window
        border.width: control.checked ? 0 : (control.visualFocus ? 2 : 1)
        border.color: control.visualFocus ? Brand.primary : Brand.border
        QvGlyph {
            anchors.centerIn: parent
            visible: control.checked
            name: "tick"
            size: 14
            color: Brand.textOnPrimary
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
