import QtQuick 2.15
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.15
import "../Style"

// A question inside the window it belongs to: a title, a message and Yes / No. `accepted` and
// `rejected` tell the page which one the user chose; Escape counts as No.
Popup {
    id: dialog
    property string title
    property string message
    property string yesText: qsTr("Yes")
    property string noText: qsTr("No")
    property bool dangerous: false
    signal accepted()
    signal rejected()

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

    onClosed: if (!chosen) dialog.rejected()
    onOpened: { chosen = false; noButton.forceActiveFocus() }
    property bool chosen: false

    contentItem: ColumnLayout {
        spacing: Brand.spacing
        QvLabel {
            Layout.fillWidth: true
            text: dialog.title
            font.pixelSize: Brand.fontLarge
            font.bold: true
            wrapMode: Text.WordWrap
        }
        QvLabel {
            Layout.fillWidth: true
            text: dialog.message
            color: Brand.textSecondary
            wrapMode: Text.WordWrap
            lineHeight: 1.15
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacingSmall
            spacing: Brand.spacing
            Item { Layout.fillWidth: true }
            QvGrayButton {
                id: noButton
                objectName: "dialogNoButton"
                text: dialog.noText
                onClicked: { dialog.chosen = true; dialog.close(); dialog.rejected() }
            }
            QvButton {
                text: dialog.yesText
                baseColor: dialog.dangerous ? Brand.danger : Brand.primary
                hoverColor: dialog.dangerous ? Qt.darker(Brand.danger, 1.1) : Brand.primaryHover
                pressedColor: dialog.dangerous ? Qt.darker(Brand.danger, 1.25) : Brand.primaryPressed
                onClicked: { dialog.chosen = true; dialog.close(); dialog.accepted() }
            }
        }
    }
}
