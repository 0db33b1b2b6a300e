import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import QuovaneQml.WebHandler 1.0 as Backend
import "../components"
import "../Style"

// The web-link transfer window: one card per transfer (newest first) with its name, direction,
// progress and state, and a button that cancels a running transfer or opens a finished one.
// Hidden at start; every new transfer (or a refused link) raises it. Closing it asks the back end,
// which hides it (after a question while transfers run). The choosers and the login dialog answer
// with the request number the back end gave them: links and passwords never pass through here.
ApplicationWindow {
    id: window
    objectName: "webHandlerWindow"
    visible: false
    title: qsTr("Web transfers")
    width: 520
    height: 440
    minimumWidth: 400
    minimumHeight: 300
    color: Brand.window
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    // The reason the last link was refused; empty when there is nothing to tell.
    property string notice: ""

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
        // The back end has forgotten the links that waited: open dialogs go without an answer.
        function onHideWindow() {
            loginDialog.answered = true
            loginDialog.close()
            quitDialog.chosen = true
            quitDialog.close()
            window.notice = ""
            window.hide()
        }
        // The desktop's folder chooser, opened by the back end: it takes a typed path as well.
        function onChooseDownloadFolder(request, startPath, objectName) {
            Backend.WebHandler.openFolderChooser(request, startPath,
                                                 objectName.length > 0 ? qsTr("Please choose a folder for \"%1\"").arg(objectName)
                                                                       : qsTr("Please choose a folder"))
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
        objectName: "pageContent"
        anchors.fill: parent
        anchors.margins: Brand.margin
        spacing: Brand.spacing

        QvLabel {
            Layout.fillWidth: true
            text: qsTr("Transfers from the web")
            font.pixelSize: Brand.fontLarge + 2
            font.bold: true
            elide: Text.ElideRight
        }

        // A refused link says why, until the user dismisses it.
        Rectangle {
            objectName: "noticeFrame"
            Layout.fillWidth: true
            visible: window.notice.length > 0
            implicitHeight: noticeRow.implicitHeight + 2 * Brand.spacing
            radius: Brand.radius
            color: Qt.rgba(Brand.danger.r, Brand.danger.g, Brand.danger.b, 0.08)
            border.color: Qt.rgba(Brand.danger.r, Brand.danger.g, Brand.danger.b, 0.35)

            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: Brand.spacing
                spacing: Brand.spacing
                QvLabel {
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: qsTr("This link cannot be used. %1").arg(window.notice)
                    wrapMode: Text.Wrap
                    color: Brand.danger
                }
                QvGrayButton {
                    text: qsTr("Dismiss")
                    onClicked: window.notice = ""
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "transferList"
                anchors.fill: parent
                clip: true
                model: Backend.WebHandler
                ScrollBar.vertical: ScrollBar {}

                delegate: Item {
                    id: row
                    width: ListView.view.width
                    // A cleared row keeps its place and its index, but takes no room.
                    height: whVisible ? card.implicitHeight + Brand.spacingSmall : 0
                    visible: whVisible

                    readonly property bool finished: !whIsActive && !whFailed && whProgress >= 1
                    readonly property color stateColor: whFailed ? Brand.danger : finished ? Brand.accept : Brand.textSecondary

                    Rectangle {
                        id: card
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.rightMargin: list.contentHeight > list.height ? Brand.spacing : 0
                        implicitHeight: cardContent.implicitHeight + 2 * Brand.spacing
                        radius: Brand.radius + 2
                        color: Brand.surface
                        border.color: Brand.border

                        RowLayout {
                            id: cardContent
                            anchors.fill: parent
                            anchors.margins: Brand.spacing
                            spacing: Brand.spacing

                            // Arrow up for an upload, down for a download.
                            QvGlyph {
                                Layout.alignment: Qt.AlignVCenter
                                name: "upload"
                                size: 26
                                rotation: whDirection === "1" ? 0 : 180
                                color: whFailed ? Brand.danger : Brand.primary
                                Accessible.name: whDirection === "1" ? qsTr("Upload") : qsTr("Download")
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: Brand.spacingSmall
                                QvLabel {
                                    objectName: "transferName"
                                    Layout.fillWidth: true
                                    text: whObjectName
                                    font.bold: true
                                    elide: Text.ElideRight
                                }
                                QvLabel {
                                    objectName: "transferPlace"
                                    Layout.fillWidth: true
                                    text: whDirection === "1" ? qsTr("From %1").arg(whLocalPath) : qsTr("To %1").arg(whLocalPath)
                                    font.pixelSize: Brand.fontSmall
                                    color: Brand.textSecondary
                                    elide: Text.ElideMiddle
                                }
                                QvProgressBar {
                                    Layout.fillWidth: true
                                    value: whProgress
                                    visible: !whFailed
                                    barColor: row.finished ? Brand.accept : Brand.primary
                                }
                                QvLabel {
                                    objectName: "transferState"
                                    Layout.fillWidth: true
                                    text: whProgressText
                                    font.pixelSize: Brand.fontSmall
                                    color: row.stateColor
                                    elide: Text.ElideRight
                                }
                            }

                            QvGrayButton {
                                objectName: "transferButton"
                                Layout.alignment: Qt.AlignVCenter
                                implicitWidth: Math.max(96, contentItem.implicitWidth + 2 * Brand.spacing)
                                visible: whIsActive || !whFailed
                                text: whIsActive ? qsTr("Cancel") : qsTr("Open")
                                onClicked: Backend.WebHandler.openButtonClicked(index)
                            }
                        }
                    }
                }
            }

            // Nothing to show: say so rather than leave an empty window.
            Column {
                objectName: "emptyState"
                anchors.centerIn: parent
                visible: Backend.WebHandler.visibleCount === 0
                spacing: Brand.spacingSmall
                QvGlyph {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "cloud"
                    size: 40
                    color: Brand.textDisabled
                }
                QvLabel {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("No transfers yet")
                    color: Brand.textSecondary
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            QvGrayButton {
                objectName: "clearButton"
                text: qsTr("Clear inactive transfers")
                onClicked: Backend.WebHandler.clearInactiveTransfers()
            }
        }
    }

    // The desktop's own chooser for the file of an upload.
    Platform.FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        property int request: 0
        title: qsTr("Please choose a file to upload")
        fileMode: Platform.FileDialog.OpenFile
        onAccepted: Backend.WebHandler.uploadDialogAccepted(request, fileDialog.file.toString())
        onRejected: Backend.WebHandler.fileDialogRejected(request)
    }

    // The account's credentials for a link that needs them. Each request gets exactly one answer:
    // a button, Enter in the password field, or Escape (which cancels).
    Popup {
        id: loginDialog
        objectName: "loginDialog"
        property int request: 0
        property bool answered: false

        function answer(ok) {
            if (answered)
                return
            answered = true
            const user = userField.text
            const password = passwordField.text
            userField.text = ""
            passwordField.text = ""
            close()
            if (ok)
                Backend.WebHandler.credentialsAcquired(request, user, password)
            else
                Backend.WebHandler.credentialsRejected(request)
        }

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: parent ? Math.min(parent.width - 2 * Brand.margin, 380) : 380
        modal: true
        focus: true
        padding: Brand.margin
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Brand.scrim }
        background: Rectangle {
            radius: Brand.radius + 4
            color: Brand.window
            border.color: Brand.border
        }
        onOpened: { answered = false; passwordField.forceActiveFocus() }
        onClosed: answer(false)

        contentItem: ColumnLayout {
            spacing: Brand.spacing
            QvLabel {
                Layout.fillWidth: true
                text: qsTr("Sign in")
                font.pixelSize: Brand.fontLarge
                font.bold: true
            }
            QvLabel {
                Layout.fillWidth: true
                text: qsTr("Please enter credentials for additional protection")
                color: Brand.textSecondary
                wrapMode: Text.WordWrap
            }
            QvLabel { text: qsTr("Username") }
            QvTextField {
                id: userField
                objectName: "userField"
                Layout.fillWidth: true
            }
            QvLabel { text: qsTr("Password") }
            QvTextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                onAccepted: loginDialog.answer(true)
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: Brand.spacingSmall
                spacing: Brand.spacing
                Item { Layout.fillWidth: true }
                QvGrayButton {
                    objectName: "loginCancel"
                    text: qsTr("Cancel")
                    onClicked: loginDialog.answer(false)
                }
                QvButton {
                    objectName: "loginOk"
                    text: qsTr("Sign in")
                    onClicked: loginDialog.answer(true)
                }
            }
        }
    }

    QvDialog {
        id: quitDialog
        objectName: "quitDialog"
        title: qsTr("Quit?")
        message: qsTr("Some transfers are still in progress.\nAre you sure want to quit?")
        yesText: qsTr("Quit")
        noText: qsTr("Keep transferring")
        dangerous: true
        onAccepted: Backend.WebHandler.shutdownConfirmed(true)
        onRejected: Backend.WebHandler.shutdownConfirmed(false)
    }
}
