import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 3: the same files on every device.
QvTutorialPage {
    step: 3
    title: qsTr("Access your files from any computer")
    text: qsTr("Sign in on the web from any computer, phone or tablet to open, download and share your files.")

    Row {
        anchors.centerIn: parent
        spacing: 18
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "laptop"; size: 70; color: Brand.textSecondary }
        Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 26; height: 4; radius: 2; color: Brand.border }
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "cloud"; size: 96 }
        Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 26; height: 4; radius: 2; color: Brand.border }
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "phone"; size: 54; color: Brand.textSecondary }
    }
}
