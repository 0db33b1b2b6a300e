import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import QuovaneQml.WebHandler 1.0 as Backend

// The web-link transfer window: one row per transfer (newest first) with its name, direction,
// progress and state, and a button that cancels a running transfer or opens a finished one.
// Hidden at start; every new transfer (or a refused link) raises it. Closing it asks the back end,
// which hides it (after a question while transfers run). The choosers and the login dialog answer
// with the request number the back end gave them: links and passwords never pass through here.
ApplicationWindow {
    id: window
    objectName: "webHandlerWindow"
    visible: false
    title: qsTr("Web transfers")
    width: 560
    height: 420
    minimumWidth: 400
    minimumHeight: 280

    // The reason the last link was refused; empty when there is nothing to tell.
    property string notice: ""
    readonly property int gap: Math.round(fontMetrics.height * 0.6)

    FontMetrics { id: fontMetrics }

    function bringToFront() {
        window.visible = true
        window.show()
        window.raise()
        window.requestActivate()
    }

    onClosing: function (close) {
        close.accepted = false
        Backend.WebHandler.shutdownWebHandler()
    }

    Connections {
        target: Backend.WebHandler
        function onRaiseWindow() { window.bringToFront() }
        function onHideWindow() {
            loginDialog.close()
            quitDialog.close()
            window.notice = ""
            window.hide()
        }
        function onChooseDownloadFolder(request, startPath, objectName) {
            folderDialog.request = request
            folderDialog.title = objectName.length > 0 ? qsTr("Please choose a folder for \"%1\"").arg(objectName)
                                                       : qsTr("Please choose a folder")
            folderDialog.currentFolder = startPath
            folderDialog.open()
        }
        function onChooseUploadItem(request, startPath) {
            fileDialog.request = request
            fileDialog.folder = startPath
            fileDialog.open()
        }
        function onRequestCredentials(request, username) {
            loginDialog.request = request
            userField.text = username
            passwordField.text = ""
            window.bringToFront()
            loginDialog.open()
        }
        function onConfirmShutdown() {
            window.bringToFront()
            quitDialog.open()
        }
        function onLinkRefused(reason) { window.notice = reason }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: window.gap
        spacing: window.gap

        // A refused link says why, until the user dismisses it.
        Frame {
            objectName: "noticeFrame"
            Layout.fillWidth: true
            visible: window.notice.length > 0
            RowLayout {
                anchors.fill: parent
                Label {
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: qsTr("This link cannot be used: %1").arg(window.notice)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#b3261e"
                }
                Button {
                    text: qsTr("Dismiss")
                    onClicked: window.notice = ""
                }
            }
        }

        ListView {
            id: list
            objectName: "transferList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 0
            model: Backend.WebHandler
            ScrollBar.vertical: ScrollBar {}

            delegate: Item {
                id: row
                width: ListView.view.width
                // A cleared row keeps its place and its index, but takes no room.
                height: whVisible ? panel.implicitHeight + window.gap : 0
                visible: whVisible

                ColumnLayout {
                    id: panel
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    spacing: Math.round(window.gap / 2)

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: window.gap
                        Label {
                            text: whDirection === "1" ? "\u2191" : "\u2193"
                            font.bold: true
                            Accessible.name: whDirection === "1" ? qsTr("Upload") : qsTr("Download")
                        }
                        Label {
                            objectName: "transferName"
                            Layout.fillWidth: true
                            text: whObjectName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.bold: true
                        }
                        Button {
                            objectName: "transferButton"
                            text: whIsActive ? qsTr("Cancel") : qsTr("Open")
                            enabled: whIsActive || !whFailed
                            onClicked: Backend.WebHandler.openButtonClicked(index)
                        }
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: whProgress
                        visible: !whFailed
                    }
                    Label {
                        objectName: "transferState"
                        Layout.fillWidth: true
                        text: whProgressText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: whFailed ? "#b3261e" : palette.windowText
                    }
                }
            }

            Label {
                anchors.centerIn: parent
                visible: list.count === 0
                text: qsTr("No transfers yet")
                opacity: 0.6
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "clearButton"
                text: qsTr("Clear inactive transfers")
                onClicked: Backend.WebHandler.clearInactiveTransfers()
            }
        }
    }

    // The desktop's own choosers (the widget ones under the application's widget layer).
    Platform.FolderDialog {
        id: folderDialog
        property int request: 0
        onAccepted: Backend.WebHandler.downloadDialogAccepted(request, folderDialog.folder.toString())
        onRejected: Backend.WebHandler.fileDialogRejected(request)
    }

    Platform.FileDialog {
        id: fileDialog
        property int request: 0
        title: qsTr("Please choose a file to upload")
        fileMode: Platform.FileDialog.OpenFile
        onAccepted: Backend.WebHandler.uploadDialogAccepted(request, fileDialog.file.toString())
        onRejected: Backend.WebHandler.fileDialogRejected(request)
    }

    // Only its buttons close these dialogs, so that each request gets exactly one answer.
    Dialog {
        id: loginDialog
        objectName: "loginDialog"
        property int request: 0
        title: qsTr("Sign in")
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: Math.min(window.width - 2 * window.gap, fontMetrics.averageCharacterWidth * 48)
        standardButtons: Dialog.Ok | Dialog.Cancel
        onOpened: passwordField.forceActiveFocus()
        onAccepted: {
            Backend.WebHandler.credentialsAcquired(request, userField.text, passwordField.text)
            userField.text = ""
            passwordField.text = ""
        }
        onRejected: {
            Backend.WebHandler.credentialsRejected(request)
            userField.text = ""
            passwordField.text = ""
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: window.gap
            Label {
                Layout.fillWidth: true
                text: qsTr("Please enter credentials for additional protection")
                wrapMode: Text.Wrap
            }
            Label { text: qsTr("Username") }
            TextField {
                id: userField
                objectName: "userField"
                Layout.fillWidth: true
                selectByMouse: true
            }
            Label { text: qsTr("Password") }
            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                onAccepted: loginDialog.accept()
            }
        }
    }

    Dialog {
        id: quitDialog
        objectName: "quitDialog"
        title: qsTr("Quit?")
        modal: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        width: Math.min(window.width - 2 * window.gap, fontMetrics.averageCharacterWidth * 52)
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: Backend.WebHandler.shutdownConfirmed(true)
        onRejected: Backend.WebHandler.shutdownConfirmed(false)
        Label {
            width: parent.width
            text: qsTr("Some transfers are still in progress.\nAre you sure want to quit?")
            wrapMode: Text.Wrap
        }
    }
}
