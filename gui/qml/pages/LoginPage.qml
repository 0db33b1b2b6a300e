import QtQuick 2.15
import QtQuick.Layouts 1.15
import QuovaneQml.Wizard 1.0 as Backend
import QuovaneQml.MainItem 1.0 as Backend
import QuovaneQml.SystemTray 1.0 as Backend
import "../components"
import "../Style"

// Sign-in: email and password, remember me, and the links to a new account or a new password.
// While signing in the fields rest and the button spins; pressing it then cancels.
Item {
    id: page
    property bool loggingIn: false
    property string errorText: ""
    readonly property bool canSignIn: emailField.text.length > 0 && passwordField.text.length > 0

    function signIn() {
        if (loggingIn || !canSignIn)
            return
        Backend.Wizard.loginClicked()
    }

    // Ready for the user again, with a message or without.
    function showIdle(message) {
        loggingIn = false
        errorText = message
    }

    Connections {
        target: Backend.Wizard
        function onLoggingInState() {
            page.loggingIn = true
            page.errorText = ""
        }
        function onLoginFailedState(msg) {
            page.showIdle(msg)
            Backend.Wizard.raiseWindow()
        }
        // Signed in: the page is ready for the next time it shows (after a sign-out).
        function onNewDeviceLogin() { page.showIdle("") }
        function onOldDeviceLogin() { page.showIdle("") }
    }

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.leftMargin: 48
        anchors.rightMargin: 48
        anchors.topMargin: 36
        anchors.bottomMargin: 24
        spacing: 0

        QvLogo {
            Layout.alignment: Qt.AlignHCenter
            size: 48
        }
        // The same words for a first start and a return: the page cannot tell them apart.
        QvLabel {
            objectName: "welcomeTitle"
            Layout.fillWidth: true
            Layout.topMargin: 22
            text: qsTr("Welcome to Quovane")
            font.pixelSize: Brand.fontTitle
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }
        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: qsTr("Sign in to back up and sync your files.")
            color: Brand.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        QvLabel {
            Layout.topMargin: 26
            text: qsTr("Email")
            font.bold: true
            font.pixelSize: Brand.fontSmall + 1
        }
        QvTextField {
            id: emailField
            objectName: "emailField"
            Layout.fillWidth: true
            Layout.topMargin: 6
            enabled: !page.loggingIn
            placeholderText: qsTr("you@example.com")
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            text: Backend.MainItem.userName
            onTextEdited: Backend.MainItem.userName = text
            onAccepted: page.signIn()
            KeyNavigation.tab: passwordField
        }
        QvLabel {
            Layout.topMargin: 14
            text: qsTr("Password")
            font.bold: true
            font.pixelSize: Brand.fontSmall + 1
        }
        QvTextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            Layout.topMargin: 6
            enabled: !page.loggingIn
            echoMode: TextInput.Password
            placeholderText: qsTr("Your password")
            text: Backend.MainItem.userPassword
            onTextEdited: Backend.MainItem.userPassword = text
            onAccepted: page.signIn()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            QvCheckBox {
                text: qsTr("Remember me!")
                enabled: !page.loggingIn
                checked: Backend.Wizard.rememberMeProperty
                onToggled: Backend.Wizard.rememberMeProperty = checked
            }
            Item { Layout.fillWidth: true }
            QvLink {
                text: qsTr("Forgot password?")
                onClicked: Backend.Wizard.forgotPasswordLinkClicked()
            }
        }

        QvLabel {
            id: errorLine
            objectName: "errorLine"
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.minimumHeight: 2 * font.pixelSize + 6
            text: page.errorText
            color: Brand.danger
            wrapMode: Text.WordWrap
            maximumLineCount: 3
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignHCenter
        }

        QvButton {
            id: signInButton
            objectName: "signInButton"
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.preferredHeight: Brand.controlHeight + 6
            text: qsTr("Sign in")
            loading: page.loggingIn
            enabled: page.loggingIn || page.canSignIn
            onClicked: {
                if (page.loggingIn) {
                    Backend.Wizard.cancelLoginClicked()
                    page.showIdle("")
                } else {
                    page.signIn()
                }
            }
        }

        Item { Layout.fillHeight: true }

        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            QvLabel {
                text: qsTr("New to Quovane?")
                color: Brand.textSecondary
            }
            QvLink {
                text: qsTr("Create an account")
                onClicked: Backend.Wizard.registerLinkClicked()
            }
        }
    }
}
