// MainItem: the QML back end that every page shares (QML singleton QuovaneQml.MainItem): the
// platform flags, the sign-in fields, the version, the device name, the notifications switch and
// whether the preferences window is showing. Properties are plain members: a write from QML emits
// only on a change, while the setters below emit every time. One instance, made on first use,
// owned by the QML engine once the engine has asked for it. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

class MainItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool q_os_win MEMBER q_os_win NOTIFY dataChanged)
    Q_PROPERTY(bool q_os_mac MEMBER q_os_mac NOTIFY dataChanged)
    Q_PROPERTY(bool q_os_linux MEMBER q_os_linux NOTIFY dataChanged)
    Q_PROPERTY(QString userName MEMBER userName NOTIFY userNameChanged)
    Q_PROPERTY(QString userPassword MEMBER userPassword NOTIFY userPasswordChanged)
    Q_PROPERTY(QString version MEMBER version NOTIFY versionChanged)
    Q_PROPERTY(QString deviceName MEMBER deviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(bool notificationsEnabled MEMBER notificationsEnabled NOTIFY notificationsEnabledChanged)
    Q_PROPERTY(bool windowVisible MEMBER windowVisible)

public:
    static MainItem* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setPlatformProperty();
    void setUserNameProperty(const QString& value);
    void setUserPasswordProperty(const QString& value);
    void setVersionProperty(const QString& value);
    void setDeviceNameProperty(const QString& value);
    void setNotificationsEnabled(bool value);

    QString getUserNameProperty() const { return userName; }
    QString getUserPasswordProperty() const { return userPassword; }
    bool getWindowVisibleProperty() const { return windowVisible; }
    bool getNotificationsEnabled() const { return notificationsEnabled; }

Q_SIGNALS:
    void dataChanged();
    void userNameChanged();
    void userPasswordChanged();
    void versionChanged();
    void deviceNameChanged();
    void notificationsEnabledChanged();

private:
    MainItem() = default;

    bool q_os_win = false;
    bool q_os_mac = false;
    bool q_os_linux = false;
    QString userName;
    QString userPassword;
    QString version;
    QString deviceName;
    bool notificationsEnabled = false;
    bool windowVisible = false;
};
