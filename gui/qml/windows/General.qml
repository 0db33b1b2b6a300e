import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QuovaneQml.GeneralTab 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import "../components"
import "../Style"

// The account at a glance: who is signed in, the plan, how full the storage is, this device, the
// version and whether a newer one exists.
Item {
    id: tab
    signal logoutRequested()

    readonly property color usageColor: Backend.GeneralTab.usagePercentage >= 1.0 ? "#dc3545"
                                        : Backend.GeneralTab.usagePercentage >= 0.9 ? "#ffc107" : Brand.primary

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
            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: 22
                color: Brand.primarySoft
                QvLabel {
                    anchors.centerIn: parent
                    text: Backend.GeneralTab.username.length > 0 ? Backend.GeneralTab.username.charAt(0).toUpperCase() : "?"
                    color: Brand.primary
                    font.pixelSize: Brand.fontLarge + 2
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                QvLabel {
                    objectName: "usernameLabel"
                    Layout.fillWidth: true
                    text: Backend.GeneralTab.username.length > 0 ? Backend.GeneralTab.username : qsTr("Not signed in")
                    font.pixelSize: Brand.fontLarge
                    font.bold: true
                    elide: Text.ElideRight
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: Brand.spacingSmall + 2
                    QvLabel {
                        objectName: "subscriptionLabel"
                        Layout.fillWidth: true
                        text: Backend.GeneralTab.subscriptionString
                        color: Brand.textSecondary
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    QvUpgradeButton {
                        text: qsTr("UPGRADE")
                        onClicked: Backend.GeneralTab.upgradeAccountClicked()
                    }
                }
            }
        }

        QvLabel {
            objectName: "usageLabel"
            Layout.fillWidth: true
            Layout.topMargin: 18
            text: Backend.GeneralTab.usageString
            elide: Text.ElideRight
        }
        QvProgressBar {
            objectName: "usageBar"
            Layout.fillWidth: true
            Layout.topMargin: 8
            indeterminate: !Backend.GeneralTab.usageAvailable
            value: Backend.GeneralTab.usagePercentage
            barColor: tab.usageColor
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: 1
            color: Brand.border
        }

        GridLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            columns: 2
            columnSpacing: Brand.spacing
            rowSpacing: 8
            QvLabel { text: qsTr("Device name:"); color: Brand.textSecondary }
            QvLabel {
                objectName: "deviceNameLabel"
                Layout.fillWidth: true
                text: Backend.MainItem.deviceName.length > 0 ? Backend.MainItem.deviceName : "–"
                elide: Text.ElideRight
            }
            QvLabel { text: qsTr("Version:"); color: Brand.textSecondary }
            QvLabel {
                Layout.fillWidth: true
                text: Backend.MainItem.version
                elide: Text.ElideRight
            }
            QvLabel { text: qsTr("Updates:"); color: Brand.textSecondary }
            Item {
                Layout.fillWidth: true
                implicitHeight: 26
                QvLabel {
                    objectName: "updateStatusLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !Backend.GeneralTab.updateStatusKnown
                    text: qsTr("getting update status...")
                    color: Brand.textSecondary
                    font.italic: true
                }
                Rectangle {
                    objectName: "upToDateBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: Backend.GeneralTab.updateStatusKnown && !Backend.GeneralTab.updateAvailable
                    width: upToDate.implicitWidth + 34
                    height: 24
                    radius: 12
                    color: "#e3f4ea"
                    Row {
                        anchors.centerIn: parent
                        spacing: 4
                        QvGlyph { anchors.verticalCenter: parent.verticalCenter; name: "tick"; size: 14; color: Brand.accept }
                        QvLabel {
                            id: upToDate
                            anchors.verticalCenter: parent.verticalCenter
                            text: qsTr("UP TO DATE")
                            color: Brand.accept
                            font.pixelSize: Brand.fontSmall
                            font.bold: true
                        }
                    }
                    MouseArea {
                        id: upToDateArea
                        anchors.fill: parent
                        hoverEnabled: true
                    }
                    ToolTip.visible: upToDateArea.containsMouse
                    ToolTip.delay: 400
                    ToolTip.text: qsTr("You have the newest version of Quovane.")
                }
                QvButton {
                    objectName: "updateButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: Backend.GeneralTab.updateStatusKnown && Backend.GeneralTab.updateAvailable
                    implicitHeight: 26
                    implicitWidth: contentItem.implicitWidth + 2 * Brand.spacing
                    fontSize: Brand.fontSmall
                    text: qsTr("UPDATE TO ") + Backend.GeneralTab.newerVersion
                    onClicked: Backend.GeneralTab.getUpdateClicked()
                }
            }
        }

        Item { Layout.fillHeight: true }

        QvLink {
            objectName: "logoutLink"
            Layout.alignment: Qt.AlignRight
            text: qsTr("Logout and Exit")
            normalColor: Brand.danger
            onClicked: tab.logoutRequested()
        }
    }
}
