import QtQuick 2.15
import QtQuick.Layouts 1.15
import QuovaneQml.ProgressTab 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import "../components"
import "../Style"

// How the backups are doing, in the words of the latest progress report.
Item {
    id: page
    implicitWidth: 440
    implicitHeight: 320

    readonly property bool reported: Backend.ProgressTab.text.length > 0

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.margins: Brand.margin
        spacing: Brand.spacing

        Item { Layout.fillHeight: true }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 64
            implicitHeight: 64
            radius: 32
            color: Brand.primarySoft
            QvGlyph { anchors.centerIn: parent; name: "upload"; size: 34 }
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacingSmall
            text: qsTr("Backup progress")
            font.pixelSize: Brand.fontLarge + 2
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }
        QvLabel {
            objectName: "progressText"
            Layout.fillWidth: true
            text: page.reported ? Backend.ProgressTab.text : qsTr("Waiting for the first report from your backups…")
            color: page.reported ? Brand.text : Brand.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        QvLabel {
            Layout.fillWidth: true
            visible: Backend.MainItem.deviceName.length > 0
            text: qsTr("On this computer: %1").arg(Backend.MainItem.deviceName)
            color: Brand.textSecondary
            font.pixelSize: Brand.fontSmall
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
        }
        Item { Layout.fillHeight: true }
    }
}
