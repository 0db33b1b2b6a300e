/*
 * Scrambles text or bytes with a 64-bit key into a versioned record, in Base64 for the string
 * form, and reads such records back. Encryption compresses if that helps, puts a random byte and a
 * checksum in front, then XORs each byte with a key byte and the previous output byte; decryption
 * undoes these steps in reverse order. A key must be set first. Failures give an empty result,
 * which looks the same as an empty plaintext.
 */
#include "SimpleCrypt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>

#include <cstdlib>

namespace {

// First byte of each record; decryption refuses any other value, so changing it makes stored
// passwords unreadable.
constexpr char VERSION = 3;

void seedFromClock()
{
    // rand() is shared by the whole process: this seed also drives Settings::getRandomString.
    std::srand(static_cast<unsigned>(QDateTime::currentMSecsSinceEpoch() & 0xFFFF));
}

quint16 checksumOf(const QByteArray& data)
{
    return qChecksum(data.constData(), static_cast<uint>(data.size()));
}

} // namespace

SimpleCrypt::SimpleCrypt()
{
    seedFromClock();
}

SimpleCrypt::SimpleCrypt(quint64 key) : m_key(key)
{
    seedFromClock();
    splitKey();
}

void SimpleCrypt::setKey(quint64 key)
{
    m_key = key;
    splitKey();
}

// Byte i is bits 8i to 8i+7 of the key: byte 0 the least significant.
void SimpleCrypt::splitKey()
{
    m_keyParts.clear();
    m_keyParts.resize(8);
    // Key 0x0102030405060708 gives part 0 = 0x08 and part 7 = 0x01.
    for (int i = 0; i < 8; ++i)
        m_keyParts[i] = static_cast<char>((m_key >> (8 * i)) & 0xFF);
}

QByteArray SimpleCrypt::encryptToByteArray(const QString& plain)
{
    return encryptToByteArray(plain.toUtf8());
}

QByteArray SimpleCrypt::encryptToByteArray(const QByteArray& plain)
{
    if (m_keyParts.isEmpty()) {
        qWarning() << "No key set.";
        return QByteArray();
    }
    QByteArray data = plain;
    char flags = CryptoFlagChecksum;
    const QByteArray compressed = qCompress(data, 9);
    // qCompress adds a length header and zlib's own bytes, so short texts usually stay as they
    // are.
    if (compressed.size() < data.size()) {
        data = compressed;
        flags |= CryptoFlagCompression;
    }
    const quint16 checksum = checksumOf(data);
    const char integrity[2] = {static_cast<char>(checksum >> 8), static_cast<char>(checksum & 0xFF)};

    QByteArray buffer;
    buffer.reserve(3 + data.size());
    // Through the chaining below, this byte alters all bytes after it, so equal plaintexts can
    // give different records.
    buffer.append(static_cast<char>(std::rand() & 0xFF));
    buffer.append(integrity, 2);
    buffer.append(data);

    char last = 0;
    for (int i = 0; i < buffer.size(); ++i) {
        // With key bytes 0x08, 0x07 the bytes 0x41, 0x42 become 0x49, then 0x42 ^ 0x07 ^ 0x49 =
        // 0x0C.
        buffer[i] = static_cast<char>(buffer.at(i) ^ m_keyParts.at(i % 8) ^ last);
        last = buffer.at(i);
    }

    QByteArray record;
    record.reserve(2 + buffer.size());
    // Version and flags stay outside the XOR chain, as decryption reads them before it unscrambles
    // the rest.
    record.append(VERSION);
    record.append(flags);
    record.append(buffer);
    return record;
}

QString SimpleCrypt::encryptToString(const QString& plain)
{
    return encryptToString(plain.toUtf8());
}

QString SimpleCrypt::encryptToString(const QByteArray& plain)
{
    return QString::fromLatin1(encryptToByteArray(plain).toBase64());
}

QByteArray SimpleCrypt::decryptToByteArray(const QString& cypher)
{
    return decryptToByteArray(QByteArray::fromBase64(cypher.toLatin1()));
}

QByteArray SimpleCrypt::decryptToByteArray(const QByteArray& cypher)
{
    if (m_keyParts.isEmpty()) {
        qWarning() << "No key set.";
        return QByteArray();
    }
    if (cypher.size() < 3)
        return QByteArray();
    if (cypher.at(0) != VERSION) {
        qWarning() << "Invalid version or not a cyphertext.";
        return QByteArray();
    }
    const char flags = cypher.at(1);
    QByteArray data = cypher.mid(2);
    char last = 0;
    for (int i = 0; i < data.size(); ++i) {
        // Kept before it is overwritten: the next byte needs the scrambled value, not the plain
        // one.
        const char current = data.at(i);
        data[i] = static_cast<char>(current ^ last ^ m_keyParts.at(i % 8));
        last = current;
    }
    data = data.mid(1);

    if (flags & CryptoFlagChecksum) {
        if (data.size() < 2)
            return QByteArray();
        // The quint8 casts stop a byte of 0x80 or more from being sign-extended; 0x12, 0x34 give
        // 0x1234.
        const quint16 stored = static_cast<quint16>((static_cast<quint8>(data.at(0)) << 8) | static_cast<quint8>(data.at(1)));
        data = data.mid(2);
        // A mismatch means a wrong key or a damaged record.
        if (stored != checksumOf(data))
            return QByteArray();
    } else if (flags & CryptoFlagHash) {
        if (data.size() < 20)
            return QByteArray();
        const QByteArray stored = data.left(20);
        data = data.mid(20);
        if (stored != QCryptographicHash::hash(data, QCryptographicHash::Sha1))
            return QByteArray();
    }
    // Comes last because the checksum or hash covers the compressed bytes.
    if (flags & CryptoFlagCompression)
        data = qUncompress(data);
    return data;
}

QString SimpleCrypt::decryptToString(const QString& cypher)
{
    return QString::fromUtf8(decryptToByteArray(cypher));
}

QString SimpleCrypt::decryptToString(const QByteArray& cypher)
{
    return QString::fromUtf8(decryptToByteArray(cypher));
}
