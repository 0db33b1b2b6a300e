import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QuovaneQml.AdvancedTab 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import "../components"
import "../Style"

// Tools and switches: resource limits, the local folders, notifications, start with the system,
// verbose logging and the reset of the local database. Each switch stores its state in the back
// end and tells the application the new state.
Item {
    id: tab
    signal resetCacheRequested()

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.leftMargin: Brand.margin
        anchors.rightMargin: Brand.margin
        anchors.topMargin: 16
        anchors.bottomMargin: 14
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: Brand.spacing
            QvSquareButton {
                Layout.fillWidth: true
                glyph: "gauge"
                text: qsTr("Resource usage settings")
                onClicked: Backend.AdvancedTab.openResourceUsageClicked()
            }
            QvSquareButton {
                Layout.fillWidth: true
                glyph: "folder"
                text: qsTr("Open \n My Quovane")
                onClicked: Backend.AdvancedTab.collectLogsClicked()
            }
            QvSquareButton {
                Layout.fillWidth: true
                glyph: "wrench"
                text: qsTr("Open Runtime folder")
                onClicked: Backend.AdvancedTab.openRuntimeFolderClicked()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            spacing: 4
            QvCheckBox {
                objectName: "finderExtensionBox"
                Layout.fillWidth: true
                visible: Backend.MainItem.q_os_mac
                text: qsTr("Enable Finder Extension")
                checked: Backend.AdvancedTab.finderExtensionEnabled
                onToggled: {
                    Backend.AdvancedTab.finderExtensionEnabled = checked
                    Backend.AdvancedTab.debugProperty(checked)
                }
            }
            QvCheckBox {
                objectName: "shellExtensionBox"
                Layout.fillWidth: true
                visible: Backend.MainItem.q_os_win
                text: qsTr("Enable Shell Extension")
                checked: Backend.AdvancedTab.shellExtensionEnabled
                onToggled: {
                    Backend.AdvancedTab.shellExtensionEnabled = checked
                    Backend.AdvancedTab.toggleShellExtension(checked)
                }
            }
            QvCheckBox {
                objectName: "notificationsBox"
                Layout.fillWidth: true
                text: qsTr("Enable System Tray notifications")
                checked: Backend.MainItem.notificationsEnabled
                onToggled: {
                    Backend.MainItem.notificationsEnabled = checked
                    Backend.AdvancedTab.toggleNotifications(checked)
                }
            }
            QvCheckBox {
                objectName: "autoStartBox"
                Layout.fillWidth: true
                visible: Backend.MainItem.q_os_linux
                text: qsTr("Run Quovane when system starts")
                checked: Backend.AdvancedTab.autoStartEnabled
                onToggled: {
                    Backend.AdvancedTab.autoStartEnabled = checked
                    Backend.AdvancedTab.toggleAutoStart(checked)
                }
            }
            QvCheckBox {
                objectName: "verboseLoggingBox"
                Layout.fillWidth: true
                text: qsTr("Enable verbose logging")
                checked: Backend.AdvancedTab.verboseLoggingEnabled
                // The box's own words are fixed; that a change restarts the service is said here.
                ToolTip.visible: hovered || visualFocus
                ToolTip.delay: 400
                ToolTip.text: qsTr("Changing this restarts the backup service.")
                onToggled: {
                    Backend.AdvancedTab.verboseLoggingEnabled = checked
                    Backend.AdvancedTab.toggleVerboseLogging(checked)
                }
            }
        }

        Item { Layout.fillHeight: true }

        QvLink {
            objectName: "resetCacheLink"
            Layout.alignment: Qt.AlignRight
            visible: Backend.MainItem.q_os_win || Backend.MainItem.q_os_mac || Backend.MainItem.q_os_linux
            text: qsTr("Clear local database and re-scan folders")
            normalColor: Brand.danger
            onClicked: tab.resetCacheRequested()
        }
    }
}
