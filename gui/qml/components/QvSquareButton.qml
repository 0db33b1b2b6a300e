import QtQuick 2.15
import QtQuick.Controls 2.12
import "../Style"

// A tile with a glyph over a short, possibly two-line text, for the Advanced tab's tools.
Button {
    id: control
    property string glyph: "folder"

    implicitWidth: 124
    implicitHeight: 92
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontSmall

    contentItem: Column {
        spacing: Brand.spacingSmall
        topPadding: 4
        QvGlyph {
            anchors.horizontalCenter: parent.horizontalCenter
            name: control.glyph
            size: 26
            color: control.enabled ? Brand.primary : Brand.textDisabled
        }
        Text {
            width: parent.width
            text: control.text
            font: control.font
            color: control.enabled ? Brand.text : Brand.textDisabled
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            lineHeight: 0.95
        }
    }

    background: Rectangle {
        radius: Brand.radius + 2
        color: control.down ? Brand.surfacePressed : control.hovered ? Brand.surfaceHover : Brand.surface
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Brand.primary : Brand.border
    }
}
