// Web links against the real daemon and the emulator: the real program lies beside the test program
// as Quovane-Core. An upload link sends a local file into a cloud folder through `cli cloudfs`, and a
// download link of that file brings it into a chosen folder, byte for byte; the child's process line
// never holds the link's access key.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"
#include "WebHandler.h"
#include "WebHandlerItem.h"
#include "common/EmulatorFixture.h"

namespace {

// Both tests register this account anew, each with its own emulator.
constexpr char USER[] = "weblink.user@example.com";

// Finds an object's id by its name among the folder's direct children, as the emulator lists them.
// Object names are compared exactly and the first match wins; 0 stands for no match, so callers
// check for it before using the id.
std::int64_t childId(qv::test::Emulator& emulator, std::int64_t folder, const std::string& name)
{
    for (const auto& child : emulator.control("GET", "/accounts/" + std::string(USER) + "/children/" + std::to_string(folder))) {
        if (child.at("name").get<std::string>() == name)
            return child.at("objectId").get<std::int64_t>();
    }
    return 0;
}

// The process lines of the running children named like the program, as every local user sees them.
QString childProcessLines()
{
    // Linux lists each process as a numbered folder under /proc, whose cmdline holds the program
    // and its arguments. The other folders there are tried as well; only text naming the program
    // is kept.
    QString lines;
    const QStringList pids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        const QString line = qvtest::fileText("/proc/" + pid + "/cmdline");
        if (line.contains("Quovane-Core"))
            lines += line + '\n';
    }
    return lines;
}

} // namespace

// The tests share the one WebHandler and the work folder, so rows of an earlier transfer may still
// be listed. Each test therefore takes item(0), the newest row, right after accepting its own
// transfer.
class WebLinkDaemonTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        // Set after the settings are loaded, so that this name stands whatever the load put there.
        Partner::applicationName = QStringLiteral("Quovane");
        WebHandlerItem::setProgramFolder(QString());
        QVERIFY(m_work.isValid());
    }

    void uploadAndDownloadThroughWebLinks()
    {
        qv::test::Emulator emulator;
        emulator.control("POST", "/accounts", {{"email", USER}, {"password", "Weblink pw 1"}});
        const auto folder = emulator.control("POST", "/accounts/" + std::string(USER) + "/tree", {{"path", "/Web"}})
                                .at("objectId")
                                .get<std::int64_t>();
        const QString url = QString::fromStdString(emulator.baseUrl());
        // One base URL fills all three %1 places. Both values go into a single arg call, so a
        // percent sign inside the first is not taken for a place marker. This must be written
        // before the link arrives, as the child needs it to reach the emulator.
        Settings::write("qvCoreParams",
                        QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 ForceHostname=qvtest-weblink "
                                       "CreateLogSymlink=no FallbackDns=no FallbackDnsServers=127.0.0.1 Autoupgrade=no")
                            .arg(url, QString::fromStdString(emulator.caFile())));

        // The explicit length keeps the bytes after the first NUL: 15 characters of text, four
        // bytes from \0 to \xff and the literal's closing NUL make 20. The loop adds 6890 digits
        // and 2000 spaces, 8910 bytes in all.
        QByteArray content("web link bytes\n\0\1\2\xff", 20);
        for (int i = 0; i < 2000; ++i)
            content += QByteArray::number(i) + ' ';
        const QString source = m_work.filePath("sent report.bin");
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes the buffered bytes, so the child reads the whole file.
        file.close();

        WebHandler* handler = WebHandler::instance();
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        QSignalSpy download(handler, &WebHandler::chooseDownloadFolder);
        const auto upLink = emulator.control("POST", "/weblinks", {{"email", USER}, {"objectId", folder}, {"direction", "1"}});
        const QString upText = QString::fromStdString(upLink.at("link").get<std::string>());
        // An empty key would be found in any text and make the process line check below
        // meaningless, hence the test for it first.
        const QString accessKey = QUrlQuery(QUrl(upText).query()).queryItemValue("accesskey", QUrl::FullyDecoded);
        QVERIFY(!accessKey.isEmpty());
        handler->linkArrived(upText + "&objectname=Web");
        QCOMPARE(upload.count(), 1);
        // No window is loaded here: the test answers the chooser itself, handing back the id that
        // came as the signal's first argument.
        handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), QUrl::fromLocalFile(source).toString());
        WebHandlerItem* sent = handler->item(0);
        // The row takes the name of the chosen file, not the "Web" given in the link.
        QCOMPARE(sent->objectName, QStringLiteral("sent report.bin"));
        QString seen;
        // Each poll reads the process lines again, and seen keeps the last reading. The second
        // condition ends the wait when the transfer is over before a line was caught.
        QTRY_VERIFY_WITH_TIMEOUT(!(seen = childProcessLines()).isEmpty() || !sent->active, 20000);
        // The parameter's name is looked for too, which would also reveal a key still in its
        // percent-encoded form.
        QVERIFY2(!seen.contains(accessKey) && !seen.contains("accesskey"), qPrintable(seen));
        QTRY_VERIFY_WITH_TIMEOUT(!sent->active, 60000);
        QVERIFY2(sent->progressText == QStringLiteral("Finished"), qPrintable(sent->progressText));
        const auto id = childId(emulator, folder, "sent report.bin");
        QVERIFY(id != 0);

        const QString target = m_work.filePath("downloads");
        QVERIFY(QDir().mkpath(target));
        const auto downLink = emulator.control("POST", "/weblinks", {{"email", USER}, {"objectId", id}, {"direction", "0"}});
        handler->linkArrived(QString::fromStdString(downLink.at("link").get<std::string>()) +
                             "&objectname=sent%20report.bin&objectType=200");
        QCOMPARE(download.count(), 1);
        handler->downloadDialogAccepted(download.at(0).at(0).toInt(), QUrl::fromLocalFile(target).toString());
        WebHandlerItem* received = handler->item(0);
        // The newest row comes first, so item(0) is now the download while sent still points to
        // the upload's row.
        QVERIFY(received != sent);
        QTRY_VERIFY_WITH_TIMEOUT(!received->active, 60000);
        QVERIFY2(received->progressText == QStringLiteral("Finished"), qPrintable(received->progressText));
        QCOMPARE(received->progress, 1.0);
        QFile back(target + "/sent report.bin");
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), content);
    }

    // A link for an object that is not there: the daemon's error line becomes the row's text.
    void daemonErrorShowsInTheRow()
    {
        qv::test::Emulator emulator;
        emulator.control("POST", "/accounts", {{"email", USER}, {"password", "Weblink pw 1"}});
        const QString url = QString::fromStdString(emulator.baseUrl());
        // The address and certificate file belong to this test's emulator, so the settings written
        // for another one cannot be kept.
        Settings::write("qvCoreParams",
                        QStringLiteral("ServiceRestUrl=%1 ServiceWebUrl=%1 S3Endpoint=%1 SslCaFile=%2 ForceHostname=qvtest-weblink "
                                       "CreateLogSymlink=no FallbackDns=no FallbackDnsServers=127.0.0.1 Autoupgrade=no")
                            .arg(url, QString::fromStdString(emulator.caFile())));
        WebHandler* handler = WebHandler::instance();
        QSignalSpy upload(handler, &WebHandler::chooseUploadItem);
        // The emulator issues the link although no object with this id was created, so the failure
        // comes only once the upload runs.
        const auto link = emulator.control("POST", "/weblinks", {{"email", USER}, {"objectId", 987654321}, {"direction", "1"}});
        handler->linkArrived(QString::fromStdString(link.at("link").get<std::string>()));
        QCOMPARE(upload.count(), 1);
        handler->uploadDialogAccepted(upload.at(0).at(0).toInt(), m_work.path());
        WebHandlerItem* row = handler->item(0);
        QTRY_VERIFY_WITH_TIMEOUT(!row->active, 60000);
        // Only the start of the text is compared; the daemon's own reason follows it.
        QVERIFY(row->hasFailed());
        QVERIFY2(row->progressText.startsWith("Upload failed."), qPrintable(row->progressText));
    }

private:
    // Holds the sent file and the download folder; removed with its contents when the test object
    // is destroyed.
    QTemporaryDir m_work;
};

QV_GUI_TEST(WebLinkDaemonTest)
#include "WebLinkDaemonTest.moc"
