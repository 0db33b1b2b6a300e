import QtQuick 2.15
import Qt.labs.platform 1.1
import QuovaneQml.SystemTray 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend

// The tray icon and its menu. Hidden until the application has signed in; it tells the user about
// new shares (when notifications are on) and shows the first-run hints.
SystemTrayIcon {
    id: tray
    // The menu's "Preferences": the root opens the window.
    signal preferencesRequested()
    // The backups' progress item: the root opens the preferences on the progress tab.
    signal progressRequested()
    // Every message the icon shows, for the pages that follow them.
    signal messageShown(string title, string text)

    visible: false
    icon.source: "qrc:///res/Light.png"
    tooltip: Backend.SystemTray.statusText.length > 0 ? "Quovane\n" + Backend.SystemTray.statusText : "Quovane"

    // The hints say "Click it": a left click opens the same menu as the right one.
    onActivated: {
        if (reason === SystemTrayIcon.Trigger)
            tray.menu.open()
    }

    function showTrayMessage(title, text) {
        tray.showMessage(title, text)
        tray.messageShown(title, text)
    }

    function shareMessageText(username, message) {
        var text = (username.length > 0 ? username : qsTr("Someone")) + qsTr(" has shared a folder with you.")
        if (message.length > 0)
            text += qsTr("\nMessage: ") + message
        return text + qsTr("\nClick Quovane icon to accept")
    }

    // The icon holds no child objects: the handlers live in a property.
    property Connections backendConnections: Connections {
        target: Backend.SystemTray
        function onShowIcon() { tray.show() }
        function onHideIcon() { tray.hide() }
        function onShowAcceptShareMessage(username, message) {
            if (Backend.MainItem.notificationsEnabled)
                tray.showTrayMessage("", tray.shareMessageText(username, message))
        }
    }

    menu: Menu {
        MenuItem {
            objectName: "trayStatusItem"
            text: Backend.SystemTray.statusText
            visible: Backend.SystemTray.statusText.length > 0
            enabled: false
        }
        MenuItem {
            text: qsTr("Accept new share")
            visible: Backend.SystemTray.acceptShareItemVisible
            onTriggered: Backend.SystemTray.acceptShare()
        }
        MenuItem {
            text: qsTr("Open My Quovane folder")
            visible: Backend.SystemTray.localHomeItemVisible
            onTriggered: Backend.SystemTray.openLocalHomeClicked()
        }
        MenuItem {
            text: qsTr("Browse my files in cloud")
            visible: Backend.SystemTray.localHomeItemVisible
            onTriggered: Backend.SystemTray.openCloudHomeClicked()
        }
        MenuItem {
            text: Backend.SystemTray.progressItemVisible ? Backend.SystemTray.backupsProgressProperty
                                                         : qsTr("Backup progress. Waiting for log in")
            visible: Backend.SystemTray.progressItemVisible
            onTriggered: tray.progressRequested()
        }
        Menu {
            title: qsTr("Actions")
            MenuItem {
                text: qsTr("Manage Backups")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.manageBackupsClicked()
            }
            MenuItem {
                text: qsTr("View Activity")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.viewActivityClicked()
            }
            MenuItem {
                text: qsTr("Historical Report")
                enabled: Backend.SystemTray.actionsMenuItemEnabled
                onTriggered: Backend.SystemTray.historicalReportClicked()
            }
        }
        MenuItem {
            text: qsTr("Preferences")
            onTriggered: {
                Backend.SystemTray.preferencesClicked()
                tray.preferencesRequested()
            }
        }
        Menu {
            title: qsTr("Help")
            MenuItem {
                text: qsTr("Open Runtime Folder")
                onTriggered: Backend.SystemTray.openRuntimeClicked()
            }
            MenuItem {
                text: qsTr("Support Page")
                onTriggered: Backend.SystemTray.supportPageClicked()
            }
        }
        MenuSeparator {}
        MenuItem {
            text: qsTr("Quit")
            onTriggered: Backend.SystemTray.exitClicked()
        }
    }
}
