// SystemTray: the back end of the tray icon and its menu (QML singleton QuovaneQml.SystemTray):
// which menu items show, the backups' progress text, the menu's choices as signals and the
// Controller's requests to the icon (show, hide, announce a share). Every property notifies with
// dataChanged(); a write from QML emits only on a change, the setters emit every time. One
// instance, made on first use, owned by the QML engine once the engine has asked for it. GUI
// thread only.
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

class SystemTray : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool acceptShareItemVisible MEMBER acceptShareItemVisible NOTIFY dataChanged)
    Q_PROPERTY(bool progressItemVisible MEMBER progressItemVisible NOTIFY dataChanged)
    Q_PROPERTY(bool localHomeItemVisible MEMBER localHomeItemVisible NOTIFY dataChanged)
    Q_PROPERTY(bool actionsMenuItemEnabled MEMBER actionsMenuItemEnabled NOTIFY dataChanged)
    Q_PROPERTY(QString backupsProgressProperty MEMBER backupsProgressProperty NOTIFY dataChanged)
    // What the application waits for without the user (the service out of reach while it signs in
    // by itself); empty when nothing is wrong. The icon's tooltip and the menu's first line show it.
    Q_PROPERTY(QString statusText MEMBER statusText NOTIFY dataChanged)

public:
    static SystemTray* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setAcceptShareItemVisible(bool value);
    void setProgressItemVisible(bool value);
    void setLocalHomeItemVisible(bool value);
    void setActionsMenuItemEnabled(bool value);
    // Also shows the progress item.
    void setBackupsProgressProperty(const QString& value);
    void setStatusText(const QString& value);

    bool getAcceptShareItemVisible() const { return acceptShareItemVisible; }
    bool getProgressItemVisible() const { return progressItemVisible; }
    bool getLocalHomeItemVisible() const { return localHomeItemVisible; }
    bool getActionsMenuItemEnabled() const { return actionsMenuItemEnabled; }
    QString getBackupsProgressProperty() const { return backupsProgressProperty; }
    QString getStatusText() const { return statusText; }

Q_SIGNALS:
    void dataChanged();

    // From the tray menu.
    void exitClicked();
    void preferencesClicked();
    void openRuntimeClicked();
    void supportPageClicked();
    void openLocalHomeClicked();
    void openCloudHomeClicked();
    void manageBackupsClicked();
    void viewActivityClicked();
    void historicalReportClicked();
    void accountUsageClicked();
    void acceptShare();

    // From the Controller.
    void showIcon();
    void hideIcon();
    void showAcceptShareMessage(const QString& username, const QString& message);

private:
    SystemTray() = default;

    bool acceptShareItemVisible = false;
    bool progressItemVisible = false;
    bool localHomeItemVisible = false;
    bool actionsMenuItemEnabled = false;
    QString backupsProgressProperty;
    QString statusText;
};
