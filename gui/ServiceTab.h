// ServiceTab: the Preferences window's back end for service mode (QML singleton
// QuovaneQml.ServiceTab). Turns the user's choices into service commands and tells the Controller
// when to stop or start its own daemon child. Refreshes the shown state every 5 s and whenever the
// service's state changes. One instance, made on first use, never deleted. GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QQmlEngine;
class QJSEngine;

class ServiceTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool mode READ getMode WRITE setMode NOTIFY modeRefreshed)
    Q_PROPERTY(bool serviceModeSetting READ getServiceModeSetting WRITE setServiceModeSetting NOTIFY serviceModeSettingChanged)
    Q_PROPERTY(QString status READ getStatus WRITE setStatus NOTIFY statusRefreshed)
    Q_PROPERTY(int availableSetting READ getAvailableSetting WRITE setAvailableSetting NOTIFY availableSettingChanged)

public:
    static ServiceTab* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);
    static QString statusText(int code);

    bool getMode() const { return mode; }
    void setMode(bool value);
    bool getServiceModeSetting() const { return serviceModeSetting; }
    void setServiceModeSetting(bool value);
    QString getStatus() const { return status; }
    void setStatus(const QString& value);
    int getAvailableSetting() const { return availableSetting; }
    void setAvailableSetting(int value);

    QString servicePortSetting() const;
    QString configDataJsonString(const QString& userName, const QString& password, const QString& port) const;

public Q_SLOTS:
    void startService(const QString& userName, const QString& password);
    void setModeAutoAndStartService(const QString& userName, const QString& password);
    void stopService();
    void setModeAuto(const QString& userName, const QString& password);
    void setModeManual(const QString& userName, const QString& password);
    void checkBoxClicked(bool enabled);
    void setAvailable(bool available);
    void refreshStatus();

Q_SIGNALS:
    void stopCoreIfRunning();
    void startCoreIfStopped();
    void serviceStarted();
    void seePlansClicked();
    void statusRefreshed();
    void modeRefreshed();
    void serviceModeSettingChanged();
    void availableSettingChanged();

private:
    ServiceTab();
    // Shows the cached state; emits serviceStarted once per change into "Running".
    void showStatus();
    void writeServicePort();

    bool mode = false;
    bool serviceModeSetting = false;
    QString status;
    int availableSetting = -1;
    bool announceStart = true;
    QTimer refreshTimer;
};
