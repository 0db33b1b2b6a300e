// The plugin identity file: a JSON object whose "manufacturer" and "name" are the organisation and
// application name under which the desktop application keeps its settings. Read anew on every use.
#pragma once

#include <QString>

namespace qv::shellext {

struct PluginIdentity {
    QString manufacturer;
    QString name;
};

// The installed identity file, or the file named by QV_PLUGIN_IDENTITY_FILE (tests and
// installations under another prefix).
QString identityFilePath();

// Both names, or two empty texts when the file is missing, not a JSON object, or a name could
// leave the settings folder ("/", "..", NUL) or is empty.
PluginIdentity readIdentity(const QString& file);

// <home>/.config/<manufacturer>/<name>.ini, or empty for an unusable identity.
QString desktopSettingsPath(const QString& home, const PluginIdentity& identity);

} // namespace qv::shellext
