// Settings: the desktop settings file, an INI file per user that the application, the user, an
// installer and the file-manager extensions share (the extensions read the daemon's port and their
// switches from it). Static functions only: each access opens the file, reads or writes one key and
// closes it, so every read sees the file's current contents. The file lives at
// <home>/.config/<manufacturerName>/<applicationName>.ini (Partner); the extensions compute that
// path themselves, so it must not move. Every write leaves the file owner-only (0600) and replaces
// it as a whole. Main thread only; nothing throws, a failed write is lost.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

class Settings {
public:
    static QString read(const QString& key);
    static void write(const QString& key, const QVariant& value);
    static void erase(const QString& key);
    static bool contains(const QString& key);
    // The file's path, whether or not it exists yet.
    static QString fileName();

    static QString readUserName();
    static void writeUserName(const QString& name);
    static void eraseUserName();

    // The remembered password: in the desktop keyring when one answers, else scrambled in the file.
    static QString readUserPassword();
    static void writeUserPassword(const QString& password);
    static void eraseUserPassword();
    // Whether the remembered password lies in a keyring that is locked (it reads as none then).
    static bool isUserPasswordLocked();
    // The proxy password, kept the same way as the remembered password.
    static QString readProxyPassword();
    static void writeProxyPassword(const QString& password);
    static void eraseProxyPassword();

    // The scrambled form of a key's value (the stored-password format).
    static QString readEncrypted(const QString& key);
    static void writeEncrypted(const QString& key, const QString& value);
    static quint64 getCryptoKey();
    static QString getRandomString(int length);
    static void eraseCredentials();

    static QString readLanguage();
    static void writeLanguage(const QString& language);
    static qint64 readUILastSeen();
    static void writeUILastSeen(qint64 milliseconds);

    static int readWebPort();
    static void writeWebPort(quint16 port);
    static void eraseWebPort();
    static quint16 servicePortSetting();
    // qvStartingPort when it is a port, else 0 (the daemon chooses).
    static quint16 startingPortSetting();

    static bool isLoggingVerbose();
    // Switches: on unless the text is exactly "false" / on only when it is exactly "true".
    static bool isOnUnlessFalse(const QString& key);
    static bool isOnOnlyIfTrue(const QString& key);

    static bool isCBClient();
    static bool oAuthEnabled();

    static QString getSettingsPath();
    static QString getLogPath();
    static QString getSyncDir();
    static void setSyncDir(const QString& dir);
    // Milliseconds: the longest wait for the end of a daemon that was asked to stop; the silence
    // (no sign of work) after which a daemon that is starting or ending is ended; the heartbeat
    // silence after which a running daemon is asked to stop.
    static int getCoreExitTimeout();
    static int getCoreStallTimeout();
    static int getCoreHeartBeatTimeout();
    static QString getFullVersionString();
    static void getLanguages(QStringList& names, QStringList& keys);
    static int languageKeyToIndex(const QString& key);

private:
    static QString syncDir;
};
