import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 5: the tray icon that reports how things go.
QvTutorialPage {
    step: 5
    title: qsTr("Keep an eye on your Quovane")
    text: qsTr("The Quovane icon in the system tray shows how your backups are doing. "
               + "Click it to open your folder, follow the progress or change preferences.")

    Column {
        anchors.centerIn: parent
        width: 300
        spacing: 10
        Rectangle {
            width: parent.width
            height: 34
            radius: 6
            color: Brand.text
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Repeater {
                    model: 3
                    Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 14; height: 14; radius: 3; color: "#596175" }
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 26
                    height: 26
                    radius: 6
                    color: "#3a4356"
                    border.color: Brand.warning
                    border.width: 2
                    QvLogo { anchors.centerIn: parent; size: 18; showName: false }
                }
                QvLabel { anchors.verticalCenter: parent.verticalCenter; text: "12:30"; color: Brand.textOnPrimary; font.pixelSize: Brand.fontSmall }
            }
        }
        Rectangle {
            anchors.right: parent.right
            width: 230
            height: 58
            radius: 8
            color: Brand.window
            border.color: Brand.border
            Column {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 3
                QvLabel { text: qsTr("Backups are up to date"); font.bold: true; font.pixelSize: Brand.fontSmall + 1 }
                QvLabel { text: qsTr("Last backup: a minute ago"); color: Brand.textSecondary; font.pixelSize: Brand.fontSmall }
            }
        }
    }
}
