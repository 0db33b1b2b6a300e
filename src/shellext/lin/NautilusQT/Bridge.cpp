#include "NautilusQT/Bridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include "NautilusQT/NetworkHelper.h"
#include "common/DaemonLink.h"

namespace {

constexpr char DEFAULT_PORT[] = "17017";

bool onlyWhenTrue(const char* iniPath, const char* key)
{
    return qv::shellext::readSetting(QFile::decodeName(iniPath), QString::fromLatin1(key)) ==
           QLatin1String("true");
}

} // namespace

char* get_ini_path(void)
{
    return g_build_filename(g_get_home_dir(), ".config", "Quovane", "Quovane.ini", nullptr);
}

char* get_port(const char* iniPath)
{
    const QString port = qv::shellext::readSetting(QFile::decodeName(iniPath), QStringLiteral("qvWebPort"),
                                                   QString::fromLatin1(DEFAULT_PORT));
    qInfo() << "Port number is: " << port;
    return g_strdup(port.toUtf8().constData());
}

int isDebug(const char* iniPath)
{
    return onlyWhenTrue(iniPath, "isDebug") ? 1 : 0;
}

int isOverlaysActivated(const char* iniPath)
{
    return onlyWhenTrue(iniPath, "qvOverlays") ? 1 : 0;
}

int isMenuActivated(const char* iniPath)
{
    return onlyWhenTrue(iniPath, "qvRightClick") ? 1 : 0;
}

void setIsDebug(const char* iniPath)
{
    networkHelper::GetInstance()->setIsDebug(isDebug(iniPath));
}

void get_overlays_forParent(const char* folder, const char* port)
{
    networkHelper::GetInstance()->setPortNumberAndParentPath(QString::fromUtf8(port),
                                                             QFile::decodeName(folder));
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
