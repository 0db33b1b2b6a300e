// The cloudfs link parser: a table of good and hostile links, object types, the link handed to the
// child, and agreement with the daemon's own reading of the same links.
#include <QtTest>

#include "CloudfsLink.h"
#include "GuiTestMain.h"
#include "cli/CliCloudfs.h"

namespace {

// Percent-encoded as in a real link: %40 is "@", %2B "+", %2F "/" and %3D "=", so the key decodes
// to "ab+c/==". The plus has to be escaped, since a bare one reads as a blank. There is no leading
// "&"; the links that append this text bring their own.
const QString CREDENTIALS = QStringLiteral("username=u%40example.com&accesskey=ab%2Bc%2F%3D%3D&expires=20261215093000");

} // namespace

class CloudfsLinkTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Feeds two tests, this parser's own and the comparison with the daemon, so a row added here
    // has to hold for both parsers. The column folder is true unless objectType lies in 200 to
    // 399, and signsIn is true only when user name, access key and expiry are all there.
    void parsesGoodLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("signsIn");
        QTest::newRow("file download with credentials")
            << "cloudfs://transfer?objid=00000000-0000-0000-0000-000000000007&direction=0&objectname=report.pdf&objectType=200&" + CREDENTIALS
            << "0" << "report.pdf" << false << true;
        QTest::newRow("direction as the first parameter") << "cloudfs://transfer?direction=1&objid=5" << "1" << "" << true << false;
        QTest::newRow("plus is a blank") << "cloudfs://t?direction=0&objectname=My+Photos" << "0" << "My Photos" << true << false;
        // Duplicates are not refused: the first direction=1 is overwritten by 0, and the folder
        // rule for downloads then applies, which the name "a" satisfies.
        QTest::newRow("later duplicate wins") << "cloudfs://t?direction=1&direction=0&objectname=a" << "0" << "a" << true << false;
        QTest::newRow("scheme in capitals") << "CLOUDFS://t?direction=1" << "1" << "" << true << false;
        QTest::newRow("empty pieces skipped") << "cloudfs://t?&&direction=0&&objectname=a&" << "0" << "a" << true << false;
        // %C3%A9 is the two-byte UTF-8 form of é, so the escapes must be joined into bytes before
        // they are decoded as text. The type 399 is the last one that still counts as a file.
        QTest::newRow("UTF-8 name") << "cloudfs://t?direction=0&objectname=%C3%A9t%C3%A9&objectType=399" << "0" << QStringLiteral("\u00e9t\u00e9") << false << false;
        // A file download may come without a name, whereas the same link without its objectType is
        // a folder download and is refused in the table below.
        QTest::newRow("file download without a name") << "cloudfs://t?direction=0&objectType=250" << "0" << "" << false << false;
        QTest::newRow("upload keeps no name rule but the plain one") << "cloudfs://t?direction=1&objectname=Inbox" << "1" << "Inbox" << true << false;
        QTest::newRow("expiry missing: no own sign-in") << "cloudfs://t?direction=0&objectname=a&username=u&accesskey=k" << "0" << "a" << true << false;
        // Only a name that is exactly "." or ".." is refused; dots as part of a longer name are
        // allowed.
        QTest::newRow("name with dots inside") << "cloudfs://t?direction=0&objectname=..hidden..&objectType=200" << "0" << "..hidden.." << false << false;
    }

    void parsesGoodLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, direction);
        QFETCH(QString, objectName);
        QFETCH(bool, folder);
        QFETCH(bool, signsIn);
        QString refusal;
        const auto parsed = CloudfsLink::parse(link, &refusal);
        // Prints the parser's own reason when a good link is refused, and ends the test before the
        // empty optional is dereferenced.
        QVERIFY2(parsed.has_value(), qPrintable(refusal));
        QCOMPARE(parsed->direction, direction);
        QCOMPARE(parsed->objectname, objectName);
        QCOMPARE(parsed->isFolder(), folder);
        QCOMPARE(parsed->carriesCredentials(), signsIn);
        // The decoded values are compared only for rows with full credentials; they are the plain
        // forms of CREDENTIALS.
        if (signsIn) {
            QCOMPARE(parsed->username, QStringLiteral("u@example.com"));
            QCOMPARE(parsed->accesskey, QStringLiteral("ab+c/=="));
            QCOMPARE(parsed->expires, QStringLiteral("20261215093000"));
        }
    }

    void refusesHostileLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("empty") << "";
        QTest::newRow("no direction") << "cloudfs://t?objectname=a";
        QTest::newRow("direction 2") << "cloudfs://t?direction=2&objectname=a";
        QTest::newRow("direction empty") << "cloudfs://t?direction=&objectname=a";
        // Keys are compared with case, unlike the scheme, so this link counts as having no
        // direction.
        QTest::newRow("direction key in capitals") << "cloudfs://t?Direction=1&objectname=a";
        QTest::newRow("direction without value") << "cloudfs://t?direction&objectname=a";
        // The plus decodes to a blank, which makes the value "0 ". It is not trimmed, so it
        // matches neither "0" nor "1".
        QTest::newRow("direction with blank") << "cloudfs://t?direction=0+&objectname=a";
        QTest::newRow("name ..") << "cloudfs://t?direction=0&objectname=..";
        QTest::newRow("name .") << "cloudfs://t?direction=0&objectname=.";
        // %2E%2E decodes to "..", so the name has to be checked after decoding; a check on the raw
        // text would let it pass. The encoded slash and the NUL below depend on the same order.
        QTest::newRow("name .. encoded") << "cloudfs://t?direction=0&objectname=%2E%2E";
        QTest::newRow("name with slash") << "cloudfs://t?direction=0&objectname=a/b";
        QTest::newRow("name with encoded slash") << "cloudfs://t?direction=0&objectname=..%2F..%2Fetc";
        QTest::newRow("name with NUL") << "cloudfs://t?direction=0&objectname=a%00b";
        // %E2%80%AE is U+202E, which makes the text after it display from right to left: the name
        // would look like "photoexe.jpg" while it really ends in ".exe".
        QTest::newRow("name with a direction override") << "cloudfs://t?direction=0&objectType=200&objectname=photo%E2%80%AEgpj.exe";
        QTest::newRow("name too long") << "cloudfs://t?direction=0&objectType=200&objectname=" + QString(256, 'n');
        QTest::newRow("folder download without a name") << "cloudfs://t?direction=0";
        // Control characters are refused in other values too, not just in the object name; here
        // the line feed sits in the user name.
        QTest::newRow("line feed in a value") << "cloudfs://t?direction=0&objectname=a&username=u%0Ax";
        QTest::newRow("carriage return raw") << "cloudfs://t?direction=0&objectname=a\r&username=u";
        QTest::newRow("line feed raw") << "cloudfs://t?direction=0&objectname=a\n";
        QTest::newRow("broken escape") << "cloudfs://t?direction=0&objectname=a%zz";
        QTest::newRow("escape cut short") << "cloudfs://t?direction=0&objectname=a%4";
        // The byte 0xFF cannot occur in UTF-8, so the escape itself is well formed but the decoded
        // bytes are not.
        QTest::newRow("not UTF-8") << "cloudfs://t?direction=0&objectname=a%ff";
        QTest::newRow("other scheme") << "https://evil.example/?direction=0&objectname=a";
        QTest::newRow("scheme cut short") << "cloudfs:/t?direction=0&objectname=a";
        QTest::newRow("no query") << "cloudfs://transfer";
        // The padding alone has MAX_LENGTH characters, so together with the text before it the
        // link is over the limit whatever that constant is. Apart from its length the link has a
        // direction and a name.
        QTest::newRow("too long") << "cloudfs://t?direction=0&objectname=a&pad=" + QString(CloudfsLink::MAX_LENGTH, 'x');
    }

    void refusesHostileLinks()
    {
        QFETCH(QString, link);
        QString refusal;
        QVERIFY(!CloudfsLink::parse(link, &refusal).has_value());
        // A refusal must come with a reason. The check after this one leaves out the empty link,
        // because every string contains the empty string and the test could not pass.
        QVERIFY(!refusal.isEmpty());
        // The reason is for the user: it never repeats the link.
        QVERIFY(link.isEmpty() || !refusal.contains(link));
    }

    // The file types run from 200 to 399 with both ends included; the rows lie on and just beside
    // these limits. Whatever is not a plain decimal number in that range counts as a folder.
    void objectTypes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("file");
        QTest::newRow("missing") << "" << false;
        QTest::newRow("not a number") << "abc" << false;
        QTest::newRow("199") << "199" << false;
        QTest::newRow("200") << "200" << true;
        QTest::newRow("300") << "300" << true;
        QTest::newRow("399") << "399" << true;
        QTest::newRow("400") << "400" << false;
        QTest::newRow("negative") << "-250" << false;
        // 0xC8 is 200, so a conversion that detects the base by itself would wrongly take this for
        // a file.
        QTest::newRow("hex") << "0xC8" << false;
    }

    void objectTypes()
    {
        QFETCH(QString, type);
        QFETCH(bool, file);
        QCOMPARE(CloudfsLink::isFile(type), file);
    }

    // The child gets only the keys the daemon reads, and the configured backend in place of the
    // link's; read back, the values are the ones checked here.
    void childLinkCarriesOnlyTheCheckedKeys()
    {
        // Mixes values that must survive with ones that must not: a foreign host, a backend of the
        // link's own and a key that may not be passed on. The token "t+1%26x" stands for "t 1&x"
        // and so holds both a blank and an ampersand.
        const QString link = "cloudfs://evil.example/x?direction=0&objectname=a&objid=42&xsharetoken=t+1%26x&backend=DEV&"
                             "ServiceRestUrl=https%3A%2F%2Fevil.example&" + CREDENTIALS;
        const auto parsed = CloudfsLink::parse(link);
        QVERIFY(parsed.has_value());
        // Covers both cases of the configured backend, none and one that differs from the link's
        // DEV.
        for (const QString& backend : {QString(), QStringLiteral("QA")}) {
            const QString child = parsed->childLink(backend);
            QVERIFY(child.startsWith("cloudfs://transfer?"));
            // The word "evil" occurs in the host and in the ServiceRestUrl value, so the one
            // search covers both.
            QVERIFY2(!child.contains("ServiceRestUrl") && !child.contains("evil") && !child.contains("DEV"), qPrintable(child));
            // The child's link names no object: the desktop application alone shows names.
            const auto back = CloudfsLink::parse(child + "&objectname=a");
            // The name is appended above only for this check: direction 0 without an objectType is
            // a folder download, which parse() refuses when it has no name.
            QVERIFY(back.has_value());
            // With no backend configured the result has to be empty; the DEV from the link must
            // not come through as a fallback.
            QCOMPARE(back->backend, backend);
            QCOMPARE(back->username, parsed->username);
            QCOMPARE(back->accesskey, parsed->accesskey);
            QCOMPARE(back->expires, parsed->expires);
            QCOMPARE(back->objid, parsed->objid);
            QCOMPARE(back->direction, parsed->direction);
            // Shows that childLink() escapes what it writes: a bare ampersand would end the value
            // early and leave "t 1".
            QCOMPARE(back->xsharetoken, QStringLiteral("t 1&x"));
        }
    }

    // The daemon reads the link the child gets exactly as this parser read the link that arrived,
    // and reads the same values as this parser from every good link.
    void daemonReadsTheSameValues_data() { parsesGoodLinks_data(); }

    void daemonReadsTheSameValues()
    {
        QFETCH(QString, link);
        const auto parsed = CloudfsLink::parse(link);
        QVERIFY(parsed.has_value());
        // Both texts are measured against the one parsed result: the link as it arrived and the
        // link rebuilt from it. A difference in decoding, for instance of the plus sign, shows in
        // the first, and a mistake in the escaping shows in the second.
        for (const QString& text : {link, parsed->childLink(QString())}) {
            const auto web = qv::cli::parseWebLink(text.toStdString());
            QCOMPARE(QString::fromStdString(web.username), parsed->username);
            QCOMPARE(QString::fromStdString(web.accesskey), parsed->accesskey);
            QCOMPARE(QString::fromStdString(web.expires), parsed->expires);
            QCOMPARE(QString::fromStdString(web.objid), parsed->objid);
            QCOMPARE(QString::fromStdString(web.direction), parsed->direction);
            QCOMPARE(QString::fromStdString(web.xsharetoken), parsed->xsharetoken);
            // Both sides must also agree on whether a link can sign in by itself, which covers the
            // row where only the expiry is missing.
            QCOMPARE(web.carriesCredentials(), parsed->carriesCredentials());
        }
    }

    void describeNamesNoSecret()
    {
        const auto parsed = CloudfsLink::parse("cloudfs://t?direction=0&objectname=a&xsharetoken=share-77&" + CREDENTIALS);
        QVERIFY(parsed.has_value());
        const QString text = parsed->describe();
        // Looks for the decoded forms, since parsed holds those: "ab+c" is the start of the access
        // key, which appears in the link as ab%2Bc. The user name counts as secret here as well.
        for (const char* secret : {"ab+c", "20261215093000", "share-77", "u@example.com"})
            QVERIFY2(!text.contains(secret), qPrintable(text));
        // Guards against passing with an empty description, which would hold no secret either.
        QVERIFY(text.contains("direction 0"));
    }
};

QV_GUI_TEST(CloudfsLinkTest)
#include "CloudfsLinkTest.moc"
