/*
 * Leads from the identity file to the settings path: identityFilePath() picks the file,
 * readIdentity() yields both names or neither, and desktopSettingsPath() answers an empty name
 * with an empty path, so a failed read reaches the end as empty text.
 */
#include "dolphin/PluginIdentity.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace qv::shellext {

namespace {

constexpr char INSTALLED_IDENTITY[] = "/home/.pluginfile";
// A real identity is two short names; anything larger is not read.
constexpr qint64 MAX_IDENTITY_BYTES = 64 * 1024;

bool safeName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String("..")) &&
           !name.contains(QChar(0));
}

} // namespace

QString identityFilePath()
{
    const QString chosen = qEnvironmentVariable("QV_PLUGIN_IDENTITY_FILE");
    return chosen.isEmpty() ? QString::fromLatin1(INSTALLED_IDENTITY) : chosen;
}

PluginIdentity readIdentity(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    // One byte more than the limit is asked for: a file of exactly 65536 bytes passes, a longer
    // one yields 65537 and is refused rather than parsed cut off.
    const QByteArray text = in.read(MAX_IDENTITY_BYTES + 1);
    if (text.size() > MAX_IDENTITY_BYTES)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    // A missing key or a value that is no string becomes an empty text here, which safeName() then
    // refuses.
    PluginIdentity identity{object.value(QLatin1String("manufacturer")).toString(),
                            object.value(QLatin1String("name")).toString()};
    if (!safeName(identity.manufacturer) || !safeName(identity.name))
        return {};
    return identity;
}

QString desktopSettingsPath(const QString& home, const PluginIdentity& identity)
{
    if (identity.name.isEmpty())
        return {};
    return home + QLatin1String("/.config/") + identity.manufacturer + QLatin1Char('/') + identity.name +
           QLatin1String(".ini");
}

} // namespace qv::shellext
