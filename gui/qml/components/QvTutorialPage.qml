import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../Style"

// One step of the first-run tour: a picture on a soft card, a title, a few words, where the tour
// stands, and Back / Next. The picture is the page's content (its children).
Item {
    id: page
    property string title
    property string text
    property int step: 1
    property int steps: 5
    property string nextText: qsTr("Next")
    default property alias illustration: card.data
    signal backClicked()
    signal nextClicked()

    ColumnLayout {
        objectName: "pageContent"
        anchors.fill: parent
        anchors.margins: Brand.margin + 4
        spacing: Brand.spacing

        Rectangle {
            id: card
            Layout.fillWidth: true
            Layout.preferredHeight: 210
            radius: Brand.radius * 2
            color: Brand.primarySoft
        }

        QvLabel {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacing
            text: page.title
            font.pixelSize: Brand.fontTitle
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        QvLabel {
            Layout.fillWidth: true
            text: page.text
            color: Brand.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
        }
        Item { Layout.fillHeight: true }

        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Repeater {
                model: page.steps
                Rectangle {
                    width: index === page.step - 1 ? 22 : 8
                    height: 8
                    radius: 4
                    color: index === page.step - 1 ? Brand.primary : Brand.track
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Brand.spacingSmall
            spacing: Brand.spacing
            QvGrayButton {
                text: qsTr("Back")
                onClicked: page.backClicked()
            }
            Item { Layout.fillWidth: true }
            QvButton {
                objectName: "tutorialNextButton"
                text: page.nextText
                onClicked: page.nextClicked()
            }
        }
    }
}
