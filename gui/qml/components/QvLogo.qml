import QtQuick 2.15
import "../Style"

// The product's mark and, unless `showName` is off, its name beside it.
Row {
    id: logo
    property int size: 40
    property bool showName: true
    property color nameColor: Brand.text
    spacing: Math.round(size / 4)

    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: logo.size
        height: logo.size
        source: "qrc:///res/logo.png"
        sourceSize: Qt.size(256, 256)
        smooth: true
        mipmap: true
        fillMode: Image.PreserveAspectFit
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        visible: logo.showName
        text: "Quovane"
        color: logo.nameColor
        font.family: Brand.fontFamily
        font.pixelSize: Math.round(logo.size * 0.62)
        font.bold: true
        font.letterSpacing: 0.5
    }
}
