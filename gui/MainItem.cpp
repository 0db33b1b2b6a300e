/*
 * Holds the values the pages bind to in one object that is created on first use and never deleted
 * here. Each setter stores its value before it emits, so a handler that reads the property back
 * sees the new one.
 */
#include "MainItem.h"

#include <QQmlEngine>

MainItem* MainItem::instance()
{
    static MainItem* item = new MainItem;
    return item;
}

QObject* MainItem::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void MainItem::setPlatformProperty()
{
    // The three flags share one signal, which goes out only after all of them are set.
    q_os_win = false;
    q_os_mac = false;
    q_os_linux = true;
    Q_EMIT dataChanged();
}

void MainItem::setUserNameProperty(const QString& value)
{
    userName = value;
    Q_EMIT userNameChanged();
}

void MainItem::setUserPasswordProperty(const QString& value)
{
    userPassword = value;
    Q_EMIT userPasswordChanged();
}

void MainItem::setVersionProperty(const QString& value)
{
    version = value;
    Q_EMIT versionChanged();
}

void MainItem::setDeviceNameProperty(const QString& value)
{
    deviceName = value;
    Q_EMIT deviceNameChanged();
}

void MainItem::setNotificationsEnabled(bool value)
{
    notificationsEnabled = value;
    Q_EMIT notificationsEnabledChanged();
}

#include "moc_MainItem.cpp"
