/*
 * Keeps the tray menu's state in one object that C++ and QML share. Each setter stores its value
 * first and then emits the common dataChanged, on which QML reads all the bound properties again.
 */
#include "SystemTray.h"

#include <QQmlEngine>

SystemTray* SystemTray::instance()
{
    static SystemTray* tray = new SystemTray;
    return tray;
}

QObject* SystemTray::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void SystemTray::setAcceptShareItemVisible(bool value)
{
    acceptShareItemVisible = value;
    Q_EMIT dataChanged();
}

void SystemTray::setProgressItemVisible(bool value)
{
    progressItemVisible = value;
    Q_EMIT dataChanged();
}

void SystemTray::setLocalHomeItemVisible(bool value)
{
    localHomeItemVisible = value;
    Q_EMIT dataChanged();
}

void SystemTray::setActionsMenuItemEnabled(bool value)
{
    actionsMenuItemEnabled = value;
    Q_EMIT dataChanged();
}

void SystemTray::setBackupsProgressProperty(const QString& value)
{
    backupsProgressProperty = value;
    // Set before the signal, so that one emit covers both values. An empty text shows the item as
    // well; only setProgressItemVisible hides it from C++.
    progressItemVisible = true;
    Q_EMIT dataChanged();
}

void SystemTray::setStatusText(const QString& value)
{
    statusText = value;
    Q_EMIT dataChanged();
}

#include "moc_SystemTray.cpp"
