import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 4: a backup in one click. Its Next also shows where the tray icon is.
QvTutorialPage {
    step: 4
    title: qsTr("Create backups with one click")
    text: qsTr("Pick the folders that matter to you and Quovane backs them up, now and every time they change.")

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
                    text: qsTr("Back up now")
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
                text: qsTr("Documents, Pictures and Desktop are safe")
                color: Brand.textSecondary
            }
        }
    }
}
