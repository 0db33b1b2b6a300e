// SimpleCrypt: the reversible scrambler of the stored-password format. A 64-bit key, an XOR chain
// over one random byte, a CRC-16 and the (compressed when that is shorter) payload, behind a
// version byte and a flags byte. It hides a value from a casual reader of a file and detects a
// damaged or foreign one; it is no protection against anyone who knows the algorithm, which is why
// the remembered password lives in the desktop keyring when one answers. The record layout is
// fixed: stored files rely on it. Main thread only (it reseeds the C library's random generator).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

class SimpleCrypt {
public:
    // Records are made with automatic compression (only when shorter) and a checksum; a record
    // carrying a SHA-1 digest instead is still read.
    enum CryptoFlag { CryptoFlagNone = 0, CryptoFlagCompression = 0x01, CryptoFlagChecksum = 0x02, CryptoFlagHash = 0x04 };

    SimpleCrypt();
    explicit SimpleCrypt(quint64 key);

    void setKey(quint64 key);
    bool hasKey() const { return !m_keyParts.isEmpty(); }

    QByteArray encryptToByteArray(const QByteArray& plain);
    QByteArray encryptToByteArray(const QString& plain);
    QString encryptToString(const QByteArray& plain);
    QString encryptToString(const QString& plain);

    QByteArray decryptToByteArray(const QByteArray& cypher);
    QByteArray decryptToByteArray(const QString& cypher);
    QString decryptToString(const QByteArray& cypher);
    QString decryptToString(const QString& cypher);

private:
    void splitKey();

    quint64 m_key = 0;
    QVector<char> m_keyParts;
};
