import QtQuick 2.15
import QtQuick.Layouts 1.15
import QuovaneQml.Wizard 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import QuovaneQml.SystemTray 1.0 as Backend
import "../components"
import "../Style"

// The end of the tour: Launch starts the backups and says so from the tray.
Item {
    id: page
    signal backClicked()
    signal trayMessage(string title, string text)

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.margins: Brand.margin + 4
        spacing: Brand.spacing

        Item { Layout.fillHeight: true }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 132
            implicitHeight: 132
            radius: 66
            color: Brand.primarySoft
            QvLogo { anchors.centerIn: parent; size: 72; showName: false }
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacingLarge
            text: qsTr("Start adding files now!")
            font.pixelSize: Brand.fontTitle + 2
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        QvLabel {
            Layout.fillWidth: true
            text: qsTr("You are all set. Launch Quovane and drop your first files into your folders.")
            color: Brand.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            spacing: Brand.spacing
            QvGrayButton {
                text: qsTr("Back")
                onClicked: page.backClicked()
            }
            Item { Layout.fillWidth: true }
            QvAcceptButton {
                objectName: "launchButton"
                text: qsTr("Launch")
                onClicked: {
                    page.trayMessage(qsTr("Quovane Connected!"),
                                     qsTr("Start dropping files/folders into your Zevuvivazo folder."))
                    Backend.Wizard.launchClicked()
                }
            }
        }
    }
}
