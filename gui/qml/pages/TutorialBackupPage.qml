import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 1: backing up by dropping files into the Backup folder.
QvTutorialPage {
    step: 1
    title: qsTr("Protect files by dragging them into Backup")
    text: qsTr("Drop files or folders into your Backup folder and Quovane keeps a safe copy in the cloud. "
               + "Deleted something by mistake? Bring it back at any time.")

    Row {
        anchors.centerIn: parent
        spacing: 22
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "file"; size: 56; color: Brand.textSecondary }
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "arrow"; size: 36; color: Brand.primary }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            QvGlyph { name: "folder"; size: 84 }
            QvLabel {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Backup")
                font.bold: true
                color: Brand.primary
            }
        }
    }
}
