import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QuovaneQml.MainItem 1.0 as Backend
import QuovaneQml.Wizard 1.0 as Backend
import QuovaneQml.GeneralTab 1.0 as Backend
import QuovaneQml.AdvancedTab 1.0 as Backend
import QuovaneQml.ServiceTab 1.0 as Backend
import "../components"
import "../Style"

// The preferences window: account, tools, the backups' progress and service mode in tabs. Closing
// only hides it; it steps aside while the user signs in. Every step that cannot be undone asks
// first.
ApplicationWindow {
    id: window
    objectName: "preferencesWindow"
    width: 440
    height: 360
    minimumWidth: 440
    minimumHeight: 320
    title: qsTr("Quovane Preferences")
    color: Brand.window
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    property alias currentTab: tabs.currentIndex
    readonly property bool serviceTabShown: Backend.ServiceTab.availableSetting === 0
                                            || Backend.ServiceTab.availableSetting === 1

    function showWindow() {
        window.show()
        window.requestActivate()
        window.raise()
    }

    // The tray's progress item opens the window on the backups' progress.
    function showProgress() {
        tabs.currentIndex = progressTabButton.TabBar.index
        showWindow()
    }

    onClosing: {
        close.accepted = false
        window.hide()
    }
    onVisibleChanged: Backend.MainItem.windowVisible = visible
    onServiceTabShownChanged: if (!serviceTabShown && tabs.currentIndex === serviceTabButton.TabBar.index) tabs.currentIndex = 0

    Connections {
        target: Backend.Wizard
        function onLoggingInState() { window.hide() }
        function onLoginFailedState(msg) { window.hide() }
    }

    header: QvTabBar {
        id: tabs
        QvTabButton {
            objectName: "generalTabButton"
            text: qsTr("General")
        }
        QvTabButton {
            objectName: "advancedTabButton"
            text: qsTr("Advanced")
        }
        QvTabButton {
            id: progressTabButton
            objectName: "progressTabButton"
            text: qsTr("Progress")
        }
        QvTabButton {
            id: serviceTabButton
            objectName: "serviceTabButton"
            text: qsTr("Run as a service")
            visible: window.serviceTabShown
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        General {
            onLogoutRequested: exitDialog.open()
        }
        Advanced {
            onResetCacheRequested: resetDialog.open()
        }
        Progress {}
        ServicePanel {
            id: servicePanel
            onStartRequested: startServiceDialog.open()
            onStopRequested: stopServiceDialog.open()
        }
    }

    QvDialog {
        id: exitDialog
        objectName: "exitDialog"
        title: qsTr("Exit Quovane")
        message: qsTr("Are you sure you want to stop all the backups and exit?") + "\n"
                 + qsTr("Quovane will forget your sign-in on this computer and ask for your email and password "
                        + "when it starts again.")
        dangerous: true
        onAccepted: Backend.GeneralTab.exitAndLogoutClicked()
    }
    QvDialog {
        id: resetDialog
        title: qsTr("Reset cache")
        message: qsTr("After resetting the application will be restarted.\nAre you sure you want to reset the cache?")
        dangerous: true
        onAccepted: Backend.AdvancedTab.clearCacheClicked()
    }
    QvDialog {
        id: startServiceDialog
        title: qsTr("Run Quovane as a service")
        message: qsTr("Quovane will keep backing up even when nobody is signed in to this computer. "
                      + "You will be asked for an administrator password.\nDo you want to continue?")
        onAccepted: {
            Backend.ServiceTab.setModeAutoAndStartService(Backend.MainItem.userName, Backend.MainItem.userPassword)
            Backend.ServiceTab.refreshStatus()
            servicePanel.showStatus()
        }
        onRejected: servicePanel.showStatus()
    }
    QvDialog {
        id: stopServiceDialog
        title: qsTr("Stop the service")
        message: qsTr("Quovane will stop running as a service and will back up only while you are signed in. "
                      + "You may be asked for an administrator password.\nDo you want to continue?")
        onAccepted: {
            Backend.ServiceTab.stopService()
            Backend.ServiceTab.refreshStatus()
            servicePanel.showStatus()
        }
        onRejected: servicePanel.showStatus()
    }
}
