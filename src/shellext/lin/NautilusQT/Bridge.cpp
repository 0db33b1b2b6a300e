#include "NautilusQT/Bridge.h"

#include <sys/stat.h>

#include <ctime>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include "NautilusQT/NetworkHelper.h"
#include "common/DaemonLink.h"

namespace {

// The settings as the file last held them. Nautilus asks for the port of every file it shows, so
// the file is read again only when it changed: another file in its place (the desktop application
// replaces it as a whole), another size or another modification time.
struct SettingsSnapshot {
    QString path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    QString port;
    bool debug = false;
    bool overlays = false;
    bool menu = false;
};

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const SettingsSnapshot& settingsOf(const char* iniPath)
{
    static SettingsSnapshot snapshot;
    static bool read = false;
    const QString path = QFile::decodeName(iniPath);
    struct stat info {};
    const bool exists = ::stat(iniPath, &info) == 0;
    if (read && path == snapshot.path && exists == snapshot.exists &&
        (!exists || (info.st_dev == snapshot.device && info.st_ino == snapshot.inode && info.st_size == snapshot.size &&
                     sameTime(info.st_mtim, snapshot.modified) && sameTime(info.st_ctim, snapshot.changed))))
        return snapshot;
    read = true;
    snapshot.path = path;
    snapshot.exists = exists;
    snapshot.device = exists ? info.st_dev : 0;
    snapshot.inode = exists ? info.st_ino : 0;
    snapshot.size = exists ? info.st_size : 0;
    snapshot.modified = exists ? info.st_mtim : timespec{};
    snapshot.changed = exists ? info.st_ctim : timespec{};
    const auto onlyWhenTrue = [&path](const char* key) {
        return qv::shellext::readSetting(path, QString::fromLatin1(key)) == QLatin1String("true");
    };
    // No default port: without the key no daemon is known to listen, and a port where any local user
    // may listen must not receive the names of the files browsed.
    snapshot.port = qv::shellext::readSetting(path, QStringLiteral("qvWebPort"));
    snapshot.debug = onlyWhenTrue("isDebug");
    snapshot.overlays = onlyWhenTrue("qvOverlays");
    snapshot.menu = onlyWhenTrue("qvRightClick");
    return snapshot;
}

} // namespace

char* get_ini_path(void)
{
    return g_build_filename(g_get_home_dir(), ".config", "Quovane", "Quovane.ini", nullptr);
}

// The port goes to the log (the desktop session's journal) when it changes, or on every read while
// the debug switch is on; not for every file Nautilus shows.
char* get_port(const char* iniPath)
{
    static QString logged;
    static bool loggedOnce = false;
    const SettingsSnapshot& settings = settingsOf(iniPath);
    if (settings.debug || !loggedOnce || settings.port != logged)
        qInfo() << "Port number is: " << settings.port;
    logged = settings.port;
    loggedOnce = true;
    return g_strdup(settings.port.toUtf8().constData());
}

int isDebug(const char* iniPath)
{
    return settingsOf(iniPath).debug ? 1 : 0;
}

int isOverlaysActivated(const char* iniPath)
{
    return settingsOf(iniPath).overlays ? 1 : 0;
}

int isMenuActivated(const char* iniPath)
{
    return settingsOf(iniPath).menu ? 1 : 0;
}

void setIsDebug(const char* iniPath)
{
    networkHelper::GetInstance()->setIsDebug(isDebug(iniPath));
}

void get_overlays_forParent(const char* folder, const char* port)
{
    networkHelper* helper = networkHelper::GetInstance();
    helper->setPortNumber(QString::fromUtf8(port));
    helper->holdFolder(QFile::decodeName(folder));
}

void release_overlays_forParent(const char* folder)
{
    networkHelper::GetInstance()->releaseFolder(QFile::decodeName(folder));
}

void run_menu_command(GList* paths, const char* port, const char* type)
{
    QJsonArray localPaths;
    for (GList* item = paths; item; item = item->next)
        localPaths.append(QFile::decodeName(static_cast<const char*>(item->data)));
    const QJsonObject event{{QStringLiteral("type"), QString::fromUtf8(type)},
                            {QStringLiteral("localPaths"), localPaths}};
    networkHelper::GetInstance()->postMenuCommand(QJsonDocument(event).toJson(QJsonDocument::Compact));
}
