// GeneralTab: the back end of the preferences window's General tab (QML singleton
// QuovaneQml.GeneralTab): account name, usage, subscription and update state as texts the page
// shows, and the tab's buttons as signals. Every property notifies with dataChanged(); a write from
// QML emits only on a change, the setters emit every time. One instance, made on first use, owned
// by the QML engine once the engine has asked for it. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

class GeneralTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString username MEMBER username NOTIFY dataChanged)
    Q_PROPERTY(QString usageString MEMBER usageString NOTIFY dataChanged)
    Q_PROPERTY(double usagePercentage MEMBER usagePercentage NOTIFY dataChanged)
    Q_PROPERTY(bool usageAvailable MEMBER usageAvailable NOTIFY dataChanged)
    Q_PROPERTY(QString subscriptionString MEMBER subscriptionString NOTIFY dataChanged)
    Q_PROPERTY(bool updateStatusKnown MEMBER updateStatusKnown NOTIFY dataChanged)
    Q_PROPERTY(bool updateAvailable MEMBER updateAvailable NOTIFY dataChanged)
    Q_PROPERTY(QString updateUrl MEMBER updateUrl NOTIFY dataChanged)
    Q_PROPERTY(QString newerVersion MEMBER newerVersion NOTIFY dataChanged)

public:
    static GeneralTab* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setUsername(const QString& value);
    // Byte counts of the account; a capacity of 0 means the figures are not known yet.
    void setUsage(quint64 used, quint64 capacity);
    void setSubscription(const QString& name);
    void setUpdateAvailable(bool value);
    void setUpdateUrl(const QString& value);
    void setNewerVersion(const QString& value);

    QString getUsername() const { return username; }
    QString getUsageString() const { return usageString; }
    double getUsagePercentage() const { return usagePercentage; }
    bool getUsageAvailable() const { return usageAvailable; }
    QString getSubscriptionString() const { return subscriptionString; }
    bool getUpdateStatusKnown() const { return updateStatusKnown; }
    bool getUpdateAvailable() const { return updateAvailable; }
    QString getNewerVersion() const { return newerVersion; }

Q_SIGNALS:
    void dataChanged();
    void upgradeAccountClicked();
    void getUpdateClicked();
    void exitAndLogoutClicked();

private:
    GeneralTab() = default;

    QString username;
    QString usageString;
    double usagePercentage = 0;
    bool usageAvailable = false;
    QString subscriptionString;
    bool updateStatusKnown = false;
    bool updateAvailable = false;
    QString updateUrl;
    QString newerVersion;
};
