import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QuovaneQml.Wizard 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import QuovaneQml.SystemTray 1.0 as Backend
import "../components"
import "../Style"

// Where the synced folder lives on this computer: typed or chosen, checked on every edit; Next
// stays off until the place is a folder the user can write to.
Item {
    id: page
    signal nextClicked()

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        anchors.topMargin: 36
        anchors.bottomMargin: Brand.margin + 4
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 112
            implicitHeight: 112
            radius: 56
            color: Brand.primarySoft
            QvGlyph {
                anchors.centerIn: parent
                name: "folder"
                size: 60
            }
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: 24
            text: qsTr("Select a location for Quovane")
            font.pixelSize: Brand.fontTitle
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: qsTr("Quovane keeps a folder on this computer in step with your cloud storage. "
                       + "Choose where that folder should be.")
            color: Brand.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
        }

        QvLabel {
            Layout.topMargin: 28
            text: qsTr("Folder")
            font.bold: true
            font.pixelSize: Brand.fontSmall + 1
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: Brand.spacingSmall + 2
            QvTextField {
                id: pathField
                objectName: "folderField"
                Layout.fillWidth: true
                placeholderText: qsTr("/home/you/Quovane")
                text: Backend.Wizard.folderPathProperty
                onTextEdited: Backend.Wizard.uniformFolderPath(text)
                // Out of editing, a path longer than the field shows its start and its end, cut in
                // the middle (the field itself would show only its end), and whole in the tooltip.
                color: activeFocus ? Brand.text : "transparent"
                ToolTip.visible: hovered && !activeFocus && shownPath.truncated
                ToolTip.text: text
                ToolTip.delay: 500

                Text {
                    id: shownPath
                    objectName: "folderFieldShown"
                    anchors.fill: parent
                    anchors.leftMargin: pathField.leftPadding
                    anchors.rightMargin: pathField.rightPadding
                    visible: !pathField.activeFocus
                    text: pathField.text
                    elide: Text.ElideMiddle
                    verticalAlignment: Text.AlignVCenter
                    font: pathField.font
                    color: Brand.text
                }
            }
            QvGrayButton {
                objectName: "browseButton"
                text: qsTr("Browse")
                implicitWidth: 96
                onClicked: Backend.Wizard.openFolderChooser(qsTr("Choose the Quovane folder"), pathField.text)
            }
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: Backend.Wizard.folderNextEnabled ? qsTr("Your files will be kept here.")
                                                   : qsTr("Choose a folder that exists and that you can write to.")
            color: Backend.Wizard.folderNextEnabled ? Brand.accept : Brand.textSecondary
            font.pixelSize: Brand.fontSmall + 1
            wrapMode: Text.WordWrap
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            QvButton {
                objectName: "folderNextButton"
                text: qsTr("Next")
                enabled: Backend.Wizard.folderNextEnabled
                onClicked: {
                    Backend.Wizard.folderPathProperty = pathField.text
                    page.nextClicked()
                }
            }
        }
    }
}
