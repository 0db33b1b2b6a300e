// Partner branding: the compiled-in resource file, the defaults of a sparse one, the test
// environment's host, the base address override, the OAuth file, and the checks on values that
// become file and folder names.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"

// Partner keeps its values in static fields, so each case changes what the next would see. Cases
// write small resource files through load(), which runs the real loader on them, and cleanup()
// brings the compiled-in values back.
class PartnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failed check here keeps the case from running, so load() is not called without a folder to
    // write to.
    void init() { QVERIFY(m_dir.isValid()); }

    void cleanup()
    {
        // The settings go first because qvBackend and qvBaseUrl in them would change the addresses
        // being reloaded. They go again afterwards because loading can itself write settings, as
        // oauthFileValue() shows for ozuBackend.
        QFile::remove(Settings::fileName());
        Partner::loadApplicationSettings();
        QFile::remove(Settings::fileName());
    }

    void compiledInResource()
    {
        // Without arguments the loader reads the compiled-in resource, so these literals change
        // together with the shipped branding.
        Partner::loadApplicationSettings();
        QCOMPARE(Partner::partnerId, QStringLiteral("0"));
        QCOMPARE(Partner::applicationName, QStringLiteral("Quovane"));
        QCOMPARE(Partner::applicationDisplayName, QStringLiteral("Quovane"));
        QCOMPARE(Partner::manufacturerName, QStringLiteral("Quovane"));
        QCOMPARE(Partner::baseUrl, QStringLiteral("https://www.quovane.com"));
        QCOMPARE(Partner::registerUrl, QStringLiteral("https://www.quovane.com/m/ct.aspx?ici=304"));
        QCOMPARE(Partner::supportUrl, QStringLiteral("https://www.quovane.com/m/ct.aspx?ici=863"));
        QCOMPARE(Partner::forgotPasswordUrl, QStringLiteral("https://www.quovane.com/m/ct.aspx?ici=1848"));
        QCOMPARE(Partner::rootFolderName, QStringLiteral("My Quovane"));
        QCOMPARE(Partner::syncFolderName, QStringLiteral("Zevuvivazo"));
        QCOMPARE(Partner::defaultJobName, QStringLiteral("Backup"));
    }

    void sparseResourceGivesTheDefaults()
    {
        // Only the name is given, and the rest derives from it: the root folder becomes "My Brand"
        // and the addresses use the name in lower case. The sync folder and job name don't depend
        // on the brand.
        load("appname=Brand\n");
        QCOMPARE(Partner::applicationDisplayName, QStringLiteral("Brand"));
        QCOMPARE(Partner::manufacturerName, QString());
        QCOMPARE(Partner::partnerId, QStringLiteral("0"));
        QCOMPARE(Partner::registerOption, QStringLiteral("true"));
        QCOMPARE(Partner::rootFolderName, QStringLiteral("My Brand"));
        QCOMPARE(Partner::syncFolderName, QStringLiteral("Zevuvivazo"));
        QCOMPARE(Partner::defaultJobName, QStringLiteral("Backup"));
        for (const QString& url : {Partner::baseUrl, Partner::registerUrl, Partner::supportUrl, Partner::forgotPasswordUrl})
            QCOMPARE(url, QStringLiteral("https://www.brand.com"));
    }

    void testEnvironmentHost_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("pretext");
        QTest::addColumn<QString>("baseOverride");
        QTest::addColumn<QString>("baseUrl");
        // The lower-cased backend takes the place of "www", while path and query stay.
        QTest::newRow("stg") << "STG" << "" << "" << "https://stg.quovane.com/path?q=1";
        // A pretext goes in front of the backend as a further label of the host.
        QTest::newRow("qa with pretext") << "qa" << "acme" << "" << "https://acme.qa.quovane.com/path?q=1";
        // For the live backend the host stays as it is, even with a pretext set.
        QTest::newRow("live unchanged") << "live" << "acme" << "" << "https://www.quovane.com/path?q=1";
        // The override replaces the whole address, path and query included, and the backend no
        // longer matters.
        QTest::newRow("override wins") << "dev" << "" << "https://other.example.com" << "https://other.example.com";
    }

    void testEnvironmentHost()
    {
        QFETCH(QString, backend);
        QFETCH(QString, pretext);
        QFETCH(QString, baseOverride);
        QFETCH(QString, baseUrl);
        Partner::manufacturerName = "Quovane";
        Partner::applicationName = "Quovane";
        Settings::write("qvBackend", backend);
        // An empty column leaves the key out of the settings, so these rows test a missing
        // override and not an empty one.
        if (!baseOverride.isEmpty())
            Settings::write("qvBaseUrl", baseOverride);
        load("appname=Quovane\nmanufacturerName=Quovane\nbaseUrl=https://www.quovane.com/path?q=1\ncompanyPretext=" + pretext.toUtf8() + "\n");
        QCOMPARE(Partner::baseUrl, baseUrl);
        // The resource names neither of these two addresses, so both follow the base address as it
        // stands after the host change or override.
        QCOMPARE(Partner::supportUrl, baseUrl);
        QCOMPARE(Partner::forgotPasswordUrl, baseUrl);
    }

    void oauthFileValue()
    {
        Partner::manufacturerName = "Quovane";
        Partner::applicationName = "Quovane";
        load("appname=Quovane\nmanufacturerName=Quovane\n");
        // Without an OAuth file the loader must not create the key. With one, the backend lands in
        // the settings and the client id in Partner.
        QVERIFY(!Settings::contains("ozuBackend"));
        load("appname=Quovane\nmanufacturerName=Quovane\n", "ozuBackend=ozu-live\nozuClientId=client\n");
        QCOMPARE(Settings::read("ozuBackend"), QStringLiteral("ozu-live"));
        QCOMPARE(Partner::ozuClientId, QStringLiteral("client"));
    }

    // Names that go into paths; the sign-up page only over TLS.
    void unsafeValuesAreRefused()
    {
        load("appname=../evil\nmanufacturerName=a/b\nrootFolderName=..\nsyncFolderName=x/y\n"
             "registerUrl=http://www.quovane.com/m/ct.aspx?ici=304\n");
        QCOMPARE(Partner::applicationName, QString());
        QCOMPARE(Partner::manufacturerName, QString());
        // The refused application name is empty by now, so the default root folder is "My " with
        // nothing after it.
        QCOMPARE(Partner::rootFolderName, QStringLiteral("My "));
        QCOMPARE(Partner::syncFolderName, QStringLiteral("Zevuvivazo"));
        // The address given above differs from this one only in its scheme.
        QCOMPARE(Partner::registerUrl, QStringLiteral("https://www.quovane.com/m/ct.aspx?ici=304"));
        // A null character would end the name early once it is passed on as a C string path.
        QVERIFY(!Partner::isSafeName(QStringLiteral("a") + QChar(0) + "b"));
        QVERIFY(Partner::isSafeName(QStringLiteral("My Quovane")));
    }

private:
    // A null oauth means no OAuth file at all; an empty but non-null one would still write a file
    // with just the section header. A failed QVERIFY in here returns from load() only, and the
    // calling case goes on.
    void load(const QByteArray& resource, const QByteArray& oauth = QByteArray())
    {
        QFile file(m_dir.filePath("partner.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\n" + resource);
        // Closing flushes the text to disk before the loader opens the file by its path; the OAuth
        // file is closed by the end of its block.
        file.close();
        // The folder is shared by all cases, so an OAuth file from an earlier load() would
        // otherwise be read again.
        QFile::remove(m_dir.filePath("backend.ini"));
        if (!oauth.isNull()) {
            QFile oauthFile(m_dir.filePath("backend.ini"));
            QVERIFY(oauthFile.open(QIODevice::WriteOnly));
            oauthFile.write("[General]\n" + oauth);
        }
        Partner::loadApplicationSettings(m_dir.filePath("partner.ini"), m_dir.filePath("backend.ini"));
    }

    QTemporaryDir m_dir;
};

QV_GUI_TEST(PartnerTest)
#include "PartnerTest.moc"
