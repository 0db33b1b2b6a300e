import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// The main action of a page: a filled button in the brand colour. While `loading` is set it shows
// a spinner instead of its text and stays clickable, so that it can cancel what it started.
Button {
    id: control
    property color baseColor: Brand.primary
    property color hoverColor: Brand.primaryHover
    property color pressedColor: Brand.primaryPressed
    property color textColor: Brand.textOnPrimary
    property color borderColor: "transparent"
    property bool loading: false
    property int fontSize: Brand.fontNormal

    implicitHeight: Brand.controlHeight
    implicitWidth: Math.max(110, contentItem.implicitWidth + 2 * Brand.spacingLarge)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    font.family: Brand.fontFamily
    font.pixelSize: fontSize
    font.bold: true

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.fill: parent
            visible: !control.loading
            text: control.text
            font: control.font
            color: control.enabled ? control.textColor : Brand.textDisabled
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        QvRoundLoader {
            anchors.centerIn: parent
            visible: control.loading
            running: control.loading
            size: Math.min(parent.height, 20)
            color: control.textColor
        }
    }

    background: Rectangle {
        radius: Brand.radius
        color: !control.enabled ? Brand.surface
                                : control.down ? control.pressedColor
                                               : control.hovered ? control.hoverColor : control.baseColor
        border.width: control.visualFocus ? 2 : (control.borderColor.a > 0 ? 1 : 0)
        border.color: control.visualFocus ? Brand.primaryPressed : control.borderColor
    }
}
