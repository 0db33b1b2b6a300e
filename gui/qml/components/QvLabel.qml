import QtQuick 2.15
import "../Style"

// Body text in the brand's type.
Text {
    color: Brand.text
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal
    wrapMode: Text.NoWrap
    textFormat: Text.PlainText
    linkColor: Brand.primary
}
