import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QuovaneQml.Controller 1.0 as Ctrl
import "../components"
import "../Style"

// Asks for the password of a link that the user shares from the file manager. It is a window of
// its own, since the file manager's request may come while no other window of Quovane is open.
// Each request gets exactly one answer: the password (Share or Enter), or none (Cancel, Escape or
// closing the window). The password goes to the Controller and nowhere else.
ApplicationWindow {
    id: window
    objectName: "sharePasswordWindow"
    visible: false
    title: qsTr("Share with a password")
    flags: Qt.Dialog
    width: 420
    height: content.implicitHeight + 2 * Brand.margin
    minimumWidth: 420
    minimumHeight: height
    maximumHeight: height
    color: Brand.window
    font.family: Brand.fontFamily
    font.pixelSize: Brand.fontNormal

    // A request is open and has not been answered yet.
    property bool waiting: false

    function ask() {
        waiting = true
        field.text = ""
        window.show()
        window.raise()
        window.requestActivate()
        field.forceActiveFocus()
    }

    function answer(accepted) {
        if (!waiting || (accepted && field.text.length === 0))
            return
        waiting = false
        const password = accepted ? field.text : ""
        field.text = ""
        window.hide()
        // The Controller may ask again at once for the next waiting share.
        Ctrl.Controller.answerSharePassword(accepted, password)
    }

    // Closing counts as Cancel; the window only hides, since the next share may ask at once.
    onClosing: function (close) {
        close.accepted = false
        answer(false)
    }

    Connections {
        target: Ctrl.Controller
        function onSharePasswordRequested() { window.ask() }
    }

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: window.answer(false)
    }

    ColumnLayout {
        id: content
        objectName: "pageContent"
        anchors.fill: parent
        anchors.margins: Brand.margin
        spacing: Brand.spacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Brand.spacing
            QvGlyph {
                Layout.alignment: Qt.AlignVCenter
                name: "cloud"
                size: 28
            }
            QvLabel {
                Layout.fillWidth: true
                text: qsTr("Share with a password")
                font.pixelSize: Brand.fontLarge
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        QvLabel {
            Layout.fillWidth: true
            text: qsTr("Choose a password for the link to what you are sharing. Whoever opens the link will need it.")
            color: Brand.textSecondary
            wrapMode: Text.WordWrap
            lineHeight: 1.15
        }
        QvTextField {
            id: field
            objectName: "sharePasswordField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            placeholderText: qsTr("Password")
            onAccepted: window.answer(true)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacingSmall
            spacing: Brand.spacing
            Item { Layout.fillWidth: true }
            QvGrayButton {
                objectName: "sharePasswordCancelButton"
                text: qsTr("Cancel")
                onClicked: window.answer(false)
            }
            QvButton {
                objectName: "sharePasswordShareButton"
                text: qsTr("Share")
                enabled: field.text.length > 0
                onClicked: window.answer(true)
            }
        }
    }
}
