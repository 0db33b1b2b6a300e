import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QuovaneQml.ServiceTab 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import "../components"
import "../Style"

// Service mode: the daemon runs for the whole machine, also when nobody is signed in. The switch
// shows whether the service runs; turning it asks the window to confirm before anything happens.
Item {
    id: panel
    signal startRequested()
    signal stopRequested()

    readonly property bool available: Backend.ServiceTab.availableSetting === 1
    readonly property bool running: Backend.ServiceTab.status === "Running"

    // Binds the switch to what the service really does again, after the user moved it.
    function showStatus() {
        serviceSwitch.checked = Qt.binding(function() { return panel.running })
    }

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.leftMargin: Brand.margin
        anchors.rightMargin: Brand.margin
        anchors.topMargin: 16
        anchors.bottomMargin: 14
        spacing: 0

        QvLabel {
            Layout.fillWidth: true
            text: qsTr("Run as a service")
            font.pixelSize: Brand.fontLarge
            font.bold: true
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: qsTr("Keep your backups going for this whole computer, even when nobody is signed in. "
                       + "Quovane then runs as a system service.")
            color: Brand.textSecondary
            wrapMode: Text.WordWrap
            lineHeight: 1.15
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: switchRow.implicitHeight + 2 * Brand.spacing
            radius: Brand.radius + 2
            color: Brand.surface
            border.color: Brand.border
            RowLayout {
                id: switchRow
                anchors.fill: parent
                anchors.margins: Brand.spacing
                spacing: Brand.spacing
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    QvLabel {
                        Layout.fillWidth: true
                        text: qsTr("Run Quovane as a system service")
                        font.bold: true
                        elide: Text.ElideRight
                        color: panel.available ? Brand.text : Brand.textDisabled
                    }
                    Row {
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: 8
                            radius: 4
                            color: panel.running ? Brand.accept : Brand.textDisabled
                        }
                        QvLabel {
                            objectName: "serviceStatusLabel"
                            text: qsTr("Status: %1").arg(Backend.ServiceTab.status.length > 0 ? Backend.ServiceTab.status
                                                                                                : qsTr("Unknown"))
                            color: Brand.textSecondary
                            font.pixelSize: Brand.fontSmall + 1
                        }
                    }
                }
                Switch {
                    id: serviceSwitch
                    objectName: "serviceSwitch"
                    enabled: panel.available
                    checked: panel.running
                    onToggled: checked ? panel.startRequested() : panel.stopRequested()
                    indicator: Rectangle {
                        implicitWidth: 44
                        implicitHeight: 24
                        x: serviceSwitch.leftPadding
                        y: (serviceSwitch.height - height) / 2
                        radius: 12
                        color: !serviceSwitch.enabled ? Brand.track : serviceSwitch.checked ? Brand.primary : Brand.border
                        Rectangle {
                            x: serviceSwitch.checked ? parent.width - width - 3 : 3
                            y: 3
                            width: 18
                            height: 18
                            radius: 9
                            color: Brand.window
                            Behavior on x { NumberAnimation { duration: 120 } }
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            visible: !panel.available
            spacing: Brand.spacing
            QvLabel {
                Layout.fillWidth: true
                text: qsTr("Running as a service is not part of your current plan.")
                color: Brand.textSecondary
                wrapMode: Text.WordWrap
            }
            QvUpgradeButton {
                text: qsTr("SEE PLANS")
                onClicked: Backend.ServiceTab.seePlansClicked()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
