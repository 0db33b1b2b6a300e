import QtQuick 2.15
import "windows"

// The application's root: it declares the windows and the tray icon and joins them. The pages
// reach the application only through the back ends they import.
Item {
    id: mainItem
    objectName: "mainItem"

    // Both windows show at load; the Controller hides what the user should not see yet. A window
    // inside an item that is in no window waits for one, so the root shows them itself.
    Component.onCompleted: {
        preferences.show()
        wizard.show()
    }

    Preferences {
        id: preferences
    }

    Wizard {
        id: wizard
        onTrayMessage: tray.showTrayMessage(title, text)
    }

    SystemTray {
        id: tray
        onPreferencesRequested: preferences.showWindow()
        onProgressRequested: preferences.showProgress()
    }

    // Hidden until a file manager shares a link with a password.
    SharePassword {
        id: sharePassword
    }

    // Hidden until a web link arrives.
    WebHandler {
        id: webHandler
    }
}
