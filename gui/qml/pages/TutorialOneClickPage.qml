import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 4: a backup in one click: what goes into the Backup folder, and a folder added from
// the file manager's "Backup this". Its Next also shows where the tray icon is.
QvTutorialPage {
    step: 4
    title: qsTr("Create backups with one click")
    text: qsTr("Files you put into your Backup folder are backed up, now and every time they change. "
               + "To back up another folder, right-click it in your file manager and choose \"Backup this\".")

    Column {
        anchors.centerIn: parent
        spacing: 14
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 190
            height: 48
            radius: 24
            color: Brand.primary
            Row {
                anchors.centerIn: parent
                spacing: 10
                QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "upload"; size: 22; color: Brand.textOnPrimary }
                QvLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Backup this")
                    color: Brand.textOnPrimary
                    font.bold: true
                    font.pixelSize: Brand.fontLarge
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Rectangle {
                width: 22
                height: 22
                radius: 11
                color: Brand.accept
                QvGlyph { anchors.centerIn: parent; name: "tick"; size: 16; color: Brand.textOnPrimary }
            }
            QvLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Your Backup folder is backed up")
                color: Brand.textSecondary
            }
        }
    }
}
