import QtQuick 2.15
import "../Style"

// A text that acts like a web link: brand colour, underlined under the pointer.
QvLabel {
    id: link
    signal clicked()
    property color normalColor: Brand.primary
    property color hoverColor: Qt.darker(normalColor, 1.2)

    color: !enabled ? Brand.textDisabled : area.containsMouse ? hoverColor : normalColor
    font.underline: area.containsMouse
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: link.clicked()

    MouseArea {
        id: area
        anchors.fill: parent
        anchors.margins: -4
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
