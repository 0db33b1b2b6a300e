// The stored-password scrambler: round trips, the record layout (version byte, flags, CRC-16,
// compression) checked with the test's own unchaining and CRC, a record built here step by step
// from the algorithm and read by the application, and the user-name key.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "GuiTestMain.h"
#include "Partner.h"
#include "Settings.h"
#include "SimpleCrypt.h"

namespace {

constexpr quint64 KEY = Q_UINT64_C(0x0123456789ABCDEF);

quint8 keyByte(quint64 key, int i)
{
    return static_cast<quint8>(key >> (8 * (i % 8)));
}

// CRC-16 of ISO 3309 (X.25): reflected polynomial 0x1021, start 0xFFFF, final complement.
quint16 crc16(const QByteArray& data)
{
    quint16 crc = 0xFFFF;
    for (const char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0x8408) : static_cast<quint16>(crc >> 1);
    }
    return static_cast<quint16>(~crc);
}

// The record's body, chained as the algorithm says: out[i] = in[i] ^ key[i mod 8] ^ out[i-1].
QByteArray chain(const QByteArray& plain, quint64 key)
{
    QByteArray out(plain.size(), '\0');
    quint8 last = 0;
    for (int i = 0; i < plain.size(); ++i) {
        last = static_cast<quint8>(plain.at(i)) ^ keyByte(key, i) ^ last;
        out[i] = static_cast<char>(last);
    }
    return out;
}

QByteArray unchain(const QByteArray& cypher, quint64 key)
{
    QByteArray out(cypher.size(), '\0');
    quint8 last = 0;
    for (int i = 0; i < cypher.size(); ++i) {
        out[i] = static_cast<char>(static_cast<quint8>(cypher.at(i)) ^ last ^ keyByte(key, i));
        last = static_cast<quint8>(cypher.at(i));
    }
    return out;
}

// The user-name key computed by another implementation of MD5 (Python's).
quint64 pythonUserKey(const QString& userName)
{
    const QString script = "import hashlib,sys\n"
                           "d=sys.argv[1].encode()\n"
                           "for _ in range(100): d=hashlib.md5(d).digest()\n"
                           "print(d[:8].hex())";
    return qvtest::outputOf("python3", {"-c", script, userName}).trimmed().toULongLong(nullptr, 16);
}

} // namespace

class SimpleCryptTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Partner::loadApplicationSettings();
        QCoreApplication::setApplicationName(Partner::applicationName);
    }

    void init() { QFile::remove(Settings::fileName()); }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::newRow("short") << "pw";
        QTest::newRow("empty") << "";
        QTest::newRow("non-ascii") << QString::fromUtf8("pässwörd ∑ 密码");
        QTest::newRow("long and compressible") << QString(500, QLatin1Char('a'));
    }

    void roundTrip()
    {
        QFETCH(QString, plain);
        SimpleCrypt crypt(KEY);
        const QString stored = crypt.encryptToString(plain);
        QCOMPARE(crypt.decryptToString(stored), plain);
        QCOMPARE(QString::fromUtf8(crypt.decryptToByteArray(crypt.encryptToByteArray(plain))), plain);
        QVERIFY(SimpleCrypt(~KEY).decryptToString(stored) != plain || plain.isEmpty());
    }

    // The layout of a record, read back with this test's own unchaining and CRC.
    void recordLayout_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("flags");
        QTest::newRow("incompressible") << QByteArray("ABCDEFGHsecret") << 0x02;
        QTest::newRow("compressible") << QByteArray(300, 'z') << 0x03;
    }

    void recordLayout()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, flags);
        const QByteArray record = SimpleCrypt(KEY).encryptToByteArray(payload);
        QCOMPARE(static_cast<quint8>(record.at(0)), quint8(3));
        QCOMPARE(static_cast<int>(record.at(1)), flags);
        const QByteArray body = unchain(record.mid(2), KEY).mid(1);
        const quint16 checksum = static_cast<quint16>((static_cast<quint8>(body.at(0)) << 8) | static_cast<quint8>(body.at(1)));
        const QByteArray stored = body.mid(2);
        QCOMPARE(checksum, crc16(stored));
        if (flags & 0x01) {
            // qCompress: the big-endian length of the data, then a zlib stream.
            QCOMPARE(stored.left(4), QByteArray::fromHex("0000012c"));
            QCOMPARE(static_cast<quint8>(stored.at(4)), quint8(0x78));
            QVERIFY(stored.size() < payload.size());
        } else {
            QCOMPARE(stored, payload);
            QCOMPARE(record.size(), 2 + 1 + 2 + payload.size());
        }
    }

    // A stored password made here by the algorithm, step by step, under the user-name key that
    // another MD5 implementation computes; the application reads the password from it.
    void recordBuiltByTheAlgorithmIsRead()
    {
        const QString user = QStringLiteral("someone@example.com");
        Settings::writeUserName(user);
        const quint64 key = pythonUserKey(user);
        QVERIFY(key != 0);
        QCOMPARE(Settings::getCryptoKey(), key);

        const QByteArray payload = QByteArray("Xy7Qw2Lp") + QByteArray("hunter2 pw");
        const quint16 checksum = crc16(payload);
        QByteArray plain;
        plain.append(char(0x5A));
        plain.append(static_cast<char>(checksum >> 8));
        plain.append(static_cast<char>(checksum & 0xFF));
        plain.append(payload);
        const QByteArray record = QByteArray("\x03\x02", 2) + chain(plain, key);
        Settings::write("qvUserPassword", QString::fromLatin1(record.toBase64()));

        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QStringLiteral("hunter2 pw"));
        QCOMPARE(SimpleCrypt(key).decryptToByteArray(record), payload);
    }

    // The stored form decodes to 13 + k bytes for a k-byte password that does not compress.
    void storedPasswordFormat()
    {
        Settings::writeUserName("someone@example.com");
        Settings::writeEncrypted("qvUserPassword", "pw12");
        const QByteArray record = QByteArray::fromBase64(Settings::read("qvUserPassword").toLatin1());
        QCOMPARE(record.size(), 13 + 4);
        QCOMPARE(static_cast<int>(record.at(1)), 0x02);
        const QByteArray body = unchain(record.mid(2), Settings::getCryptoKey());
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{8}pw12$").match(QString::fromLatin1(body.mid(3))).hasMatch());
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QStringLiteral("pw12"));
    }

    void anotherUserNameReadsNothing()
    {
        Settings::writeUserName("first@example.com");
        Settings::writeEncrypted("qvUserPassword", "secret one");
        Settings::writeUserName("second@example.com");
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QString());
    }

    void builtInKeyWithoutUserName()
    {
        Settings::writeEncrypted("qvUserPassword", "no user");
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QStringLiteral("no user"));
        Settings::writeUserName("later@example.com");
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QString());
    }

    void refusedRecords()
    {
        SimpleCrypt crypt(KEY);
        QByteArray record = crypt.encryptToByteArray(QByteArray("payload"));
        record[0] = 4;
        QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
        QCOMPARE(crypt.decryptToByteArray(record), QByteArray());
        record[0] = 3;
        record[record.size() - 1] = static_cast<char>(record.at(record.size() - 1) ^ 0x01);
        QCOMPARE(crypt.decryptToByteArray(record), QByteArray());
        QCOMPARE(crypt.decryptToByteArray(QByteArray("\x03\x02", 2)), QByteArray());
        SimpleCrypt keyless;
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QCOMPARE(keyless.encryptToByteArray(QByteArray("x")), QByteArray());
        Settings::write("qvUserPassword", "short");
        QCOMPARE(Settings::readEncrypted("qvUserPassword"), QString());
    }
};

QV_GUI_TEST(SimpleCryptTest)
#include "SimpleCryptTest.moc"
