#include "Settings.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "Keyring.h"
#include "Partner.h"
#include "SimpleCrypt.h"

QString Settings::syncDir;

namespace {

const QString KEY_USER_NAME = QStringLiteral("qvUserName");
const QString KEY_USER_PASSWORD = QStringLiteral("qvUserPassword");
const QString KEY_PROXY_PASSWORD = QStringLiteral("qvProxyPassword");
const QString KEY_WEB_PORT = QStringLiteral("qvWebPort");

// The scrambler's key while no user name is stored: any constant, the same for both directions.
constexpr quint64 BUILT_IN_KEY = Q_UINT64_C(0x51A7C0DE9E3D4B27);
constexpr quint16 DEFAULT_SERVICE_PORT = 17017;

// Every access opens the file anew, so that it sees what the user, an installer or another
// instance wrote in between.
std::unique_ptr<QSettings> openFile()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, Partner::manufacturerName,
                                       Partner::applicationName);
}

// A new file is made owner-only before Qt first writes it; Qt's atomic save keeps the permissions
// of the file it replaces, and the mode is set again after each save for a file that was changed
// by hand.
void prepareOwnerOnlyFile(const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

void restrictToOwner(const QString& path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

quint16 portFromText(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok && value >= 1 && value <= 65535 ? static_cast<quint16>(value) : 0;
}

QString userPasswordKeyringKey()
{
    return KEY_USER_PASSWORD + QLatin1Char('/') + Settings::readUserName();
}

QString proxyPasswordKeyringKey()
{
    return KEY_PROXY_PASSWORD + QLatin1Char('/') + Settings::read("qvProxyUsername") + QLatin1Char('@') +
           Settings::read("qvProxyName");
}

// A keyring write that landed after the password went into the file: one copy stays. The keyring's,
// when the file still holds this password; else the file's (a newer password, or none after a
// logout), and the late entry goes.
void settleLateKeyringWrite(const QString& keyringKey, const QString& fileKey, const QString& secret, bool stored)
{
    if (!stored)
        return;
    if (Settings::readEncrypted(fileKey) == secret) {
        qInfo() << "The keyring took the password late; the settings file's copy is removed";
        Settings::erase(fileKey);
        return;
    }
    qInfo() << "The keyring took a password late that the settings file no longer holds; it is removed again";
    Keyring::erase(keyringKey);
}

Keyring::LateWrite settleLater(const QString& keyringKey, const QString& fileKey, const QString& secret)
{
    return [keyringKey, fileKey, secret](bool stored) { settleLateKeyringWrite(keyringKey, fileKey, secret, stored); };
}

} // namespace

QString Settings::fileName()
{
    const auto file = openFile();
    return file->fileName();
}

QString Settings::read(const QString& key)
{
    const auto file = openFile();
    return file->value(key).toString();
}

void Settings::write(const QString& key, const QVariant& value)
{
    const QString path = fileName();
    prepareOwnerOnlyFile(path);
    {
        const auto file = openFile();
        file->setValue(key, value);
        file->sync();
        if (file->status() != QSettings::NoError)
            qWarning() << "Cannot write the settings file" << path;
    }
    restrictToOwner(path);
}

void Settings::erase(const QString& key)
{
    if (!contains(key))
        return;
    {
        const auto file = openFile();
        file->remove(key);
        file->sync();
    }
    restrictToOwner(fileName());
}

bool Settings::contains(const QString& key)
{
    const auto file = openFile();
    return file->contains(key);
}

QString Settings::readUserName()
{
    return read(KEY_USER_NAME);
}

void Settings::writeUserName(const QString& name)
{
    write(KEY_USER_NAME, name);
}

void Settings::eraseUserName()
{
    erase(KEY_USER_NAME);
}

// The keyring first; a scrambled value in the file is still read (files of older versions, or no
// keyring when it was saved).
QString Settings::readUserPassword()
{
    QString password;
    if (Keyring::read(userPasswordKeyringKey(), password) == Keyring::Result::Done)
        return password;
    return readEncrypted(KEY_USER_PASSWORD);
}

void Settings::writeUserPassword(const QString& password)
{
    const QString key = userPasswordKeyringKey();
    if (Keyring::write(key, password, settleLater(key, KEY_USER_PASSWORD, password)) == Keyring::Result::Done) {
        erase(KEY_USER_PASSWORD);
        return;
    }
    qInfo() << "No keyring answered; the password is kept scrambled in the settings file";
    writeEncrypted(KEY_USER_PASSWORD, password);
}

void Settings::eraseUserPassword()
{
    Keyring::erase(userPasswordKeyringKey());
    erase(KEY_USER_PASSWORD);
}

bool Settings::isUserPasswordLocked()
{
    return Keyring::isLocked(userPasswordKeyringKey());
}

// The user or an installer may put the proxy password into the file by hand, in plain text; it is
// moved into the keyring when one answers, and read as plain text when it is no scrambled record.
QString Settings::readProxyPassword()
{
    QString password;
    if (Keyring::read(proxyPasswordKeyringKey(), password) == Keyring::Result::Done)
        return password;
    const QString stored = read(KEY_PROXY_PASSWORD);
    if (stored.isEmpty())
        return QString();
    const QString unscrambled = readEncrypted(KEY_PROXY_PASSWORD);
    password = unscrambled.isEmpty() ? stored : unscrambled;
    if (Keyring::write(proxyPasswordKeyringKey(), password) == Keyring::Result::Done)
        erase(KEY_PROXY_PASSWORD);
    return password;
}

void Settings::writeProxyPassword(const QString& password)
{
    const QString key = proxyPasswordKeyringKey();
    if (Keyring::write(key, password, settleLater(key, KEY_PROXY_PASSWORD, password)) == Keyring::Result::Done) {
        erase(KEY_PROXY_PASSWORD);
        return;
    }
    writeEncrypted(KEY_PROXY_PASSWORD, password);
}

void Settings::eraseProxyPassword()
{
    Keyring::erase(proxyPasswordKeyringKey());
    erase(KEY_PROXY_PASSWORD);
}

QString Settings::readEncrypted(const QString& key)
{
    const QString stored = read(key);
    if (stored.size() < 9)
        return QString();
    SimpleCrypt crypt(getCryptoKey());
    return crypt.decryptToString(stored).mid(8);
}

void Settings::writeEncrypted(const QString& key, const QString& value)
{
    SimpleCrypt crypt(getCryptoKey());
    write(key, crypt.encryptToString(getRandomString(8) + value));
}

quint64 Settings::getCryptoKey()
{
    const QString userName = readUserName();
    if (userName.isEmpty())
        return BUILT_IN_KEY;
    QByteArray digest = userName.toUtf8();
    for (int i = 0; i < 100; ++i)
        digest = QCryptographicHash::hash(digest, QCryptographicHash::Md5);
    return digest.toHex().left(16).toULongLong(nullptr, 16);
}

QString Settings::getRandomString(int length)
{
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString result;
    for (int i = 0; i < length; ++i)
        result.append(alphabet.at(std::rand() % alphabet.size()));
    return result;
}

void Settings::eraseCredentials()
{
    eraseUserPassword();
    eraseUserName();
    if (isCBClient()) {
        erase("ozuRefreshToken");
        erase("ozuAccountInfo");
    }
}

QString Settings::readLanguage()
{
    const auto file = openFile();
    return file->value("qvLanguage", "default").toString();
}

void Settings::writeLanguage(const QString& language)
{
    write("qvLanguage", language);
}

qint64 Settings::readUILastSeen()
{
    return read("qvUILastSeen").toLongLong();
}

void Settings::writeUILastSeen(qint64 milliseconds)
{
    write("qvUILastSeen", milliseconds);
}

int Settings::readWebPort()
{
    const auto file = openFile();
    return file->value(KEY_WEB_PORT, 1025).toInt();
}

void Settings::writeWebPort(quint16 port)
{
    write(KEY_WEB_PORT, static_cast<int>(port));
}

void Settings::eraseWebPort()
{
    erase(KEY_WEB_PORT);
}

quint16 Settings::servicePortSetting()
{
    const quint16 port = portFromText(read("qvServicePort"));
    return port ? port : DEFAULT_SERVICE_PORT;
}

quint16 Settings::startingPortSetting()
{
    return portFromText(read("qvStartingPort"));
}

bool Settings::isLoggingVerbose()
{
    return isOnUnlessFalse("qvVerboseLogging");
}

bool Settings::isOnUnlessFalse(const QString& key)
{
    return read(key) != QLatin1String("false");
}

bool Settings::isOnOnlyIfTrue(const QString& key)
{
    return read(key) == QLatin1String("true");
}

bool Settings::isCBClient()
{
    return Partner::partnerId == QLatin1String("9");
}

bool Settings::oAuthEnabled()
{
    return isCBClient();
}

QString Settings::getSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString Settings::getLogPath()
{
    return getSettingsPath() + "/log/";
}

QString Settings::getSyncDir()
{
    return syncDir;
}

void Settings::setSyncDir(const QString& dir)
{
    syncDir = dir;
}

// A daemon in its orderly end is not killed because the machine is slow: at a high load the stop
// alone took 9 s to be handled. Only a daemon that stopped working is ended early.
int Settings::getCoreExitTimeout()
{
    return 300000;
}

int Settings::getCoreStallTimeout()
{
    return 60000;
}

int Settings::getCoreHeartBeatTimeout()
{
    return 180000;
}

QString Settings::getFullVersionString()
{
    return QStringLiteral(QV_GUI_VERSION " (" QV_GUI_VERSION_SHORT ")");
}

void Settings::getLanguages(QStringList& names, QStringList& keys)
{
    names = QStringList{"-", "English", QString::fromUtf8("Español"), QString::fromUtf8("Français"),
                        QString::fromUtf8("Português")};
    keys = QStringList{"auto", "en", "es", "fr", "pt"};
}

int Settings::languageKeyToIndex(const QString& key)
{
    QStringList names;
    QStringList keys;
    getLanguages(names, keys);
    return std::max(0, keys.indexOf(key));
}
