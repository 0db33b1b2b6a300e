import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QuovaneQml.Wizard 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import QuovaneQml.SystemTray 1.0 as Backend
import "../pages"
import "../components"
import "../Style"

// The sign-in and first-run window: sign in, choose the folder, a five-step tour, launch. It
// cannot simply be closed: closing asks whether to quit Quovane.
ApplicationWindow {
    id: window
    objectName: "wizardWindow"
    width: 496
    height: 567
    minimumWidth: 496
    minimumHeight: 567
    title: "Quovane"
    color: Brand.window
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    // Messages for the tray icon (the tour's hints and the launch).
    signal trayMessage(string title, string text)

    readonly property int loginPage: 0
    readonly property int folderPage: 1
    readonly property int firstTutorialPage: 2
    readonly property int finishPage: 7
    property alias currentPage: pages.currentIndex

    function raiseWindow() {
        if (Backend.Wizard.applicationQuittingProperty)
            return
        window.show()
        window.requestActivate()
        window.raise()
    }

    onClosing: {
        close.accepted = false
        exitDialog.open()
    }

    Connections {
        target: Backend.Wizard
        function onRaiseWindow() { window.raiseWindow() }
        function onHideWindow() { window.hide() }
        function onOldDeviceLogin() { window.hide() }
        function onLoginFailedState(msg) { pages.currentIndex = window.loginPage }
        function onNewDeviceLogin() {
            pages.currentIndex = window.folderPage
            window.raiseWindow()
        }
    }

    StackLayout {
        id: pages
        anchors.fill: parent
        currentIndex: window.loginPage

        LoginPage {}
        FolderPage {
            onNextClicked: pages.currentIndex = window.firstTutorialPage
        }
        TutorialBackupPage {
            onBackClicked: pages.currentIndex = window.folderPage
            onNextClicked: pages.currentIndex += 1
        }
        TutorialSyncPage {
            onBackClicked: pages.currentIndex -= 1
            onNextClicked: pages.currentIndex += 1
        }
        TutorialAccessPage {
            onBackClicked: pages.currentIndex -= 1
            onNextClicked: pages.currentIndex += 1
        }
        TutorialOneClickPage {
            onBackClicked: pages.currentIndex -= 1
            onNextClicked: {
                window.trayMessage(qsTr("Keep an eye on your Quovane"),
                                   Backend.MainItem.q_os_win
                                   ? qsTr("The Quovane icon is right below this message. Click it to see how your backups are doing.")
                                   : qsTr("The Quovane icon is right above this message. Click it to see how your backups are doing."))
                pages.currentIndex += 1
            }
        }
        TutorialTrayPage {
            onBackClicked: pages.currentIndex -= 1
            onNextClicked: pages.currentIndex += 1
        }
        FinishPage {
            onBackClicked: pages.currentIndex -= 1
            onTrayMessage: window.trayMessage(title, text)
        }
    }

    QvDialog {
        id: exitDialog
        title: qsTr("Exit Quovane")
        message: qsTr("Are you sure you want to exit?")
        onAccepted: Backend.SystemTray.exitClicked()
    }
}
