import QtQuick 2.15
import "../components"
import "../Style"

// Tour, step 2: syncing through the synced folder.
QvTutorialPage {
    step: 2
    title: qsTr("Sync files by dragging them into Zevuvivazo")
    text: qsTr("Everything in your Zevuvivazo folder is the same on all your computers. "
               + "Change a file here and it is updated everywhere.")

    Row {
        anchors.centerIn: parent
        spacing: 22
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "file"; size: 56; color: Brand.textSecondary }
        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "arrow"; size: 36; color: Brand.primary }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Item {
                width: 84
                height: 84
                QvGlyph { name: "folder"; size: 84 }
                QvGlyph {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 10
                    name: "cloud"
                    size: 34
                    color: Brand.window
                }
            }
            QvLabel {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Zevuvivazo"
                font.bold: true
                color: Brand.primary
            }
        }
    }
}
