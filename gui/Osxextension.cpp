/*
 * Empty bodies and an empty host name, at which migrateLegacyHostNameSetting stops.
 */
#include "Osxextension.h"

void changeDefaultFolderIcons()
{
}

void setFolderIcon(const QString&, const QString&)
{
}

void unsetFolderIcon(const QString&)
{
}

QString getQvJavaHostName()
{
    return QString();
}

#include "moc_Osxextension.cpp"
