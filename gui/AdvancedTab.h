// AdvancedTab: the back end of the preferences window's Advanced tab (QML singleton
// QuovaneQml.AdvancedTab): the switches of the file-manager extensions, start with the system and
// verbose logging, read once from the desktop settings when the object is made, and the tab's
// buttons as signals. A write from QML emits only on a change, the setters emit every time. One
// instance, made on first use, owned by the QML engine once the engine has asked for it. GUI
// thread only.
#pragma once

#include <QObject>

class QQmlEngine;
class QJSEngine;

class AdvancedTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shellExtensionEnabled MEMBER shellExtensionEnabled NOTIFY extensionEnabledChanged)
    Q_PROPERTY(bool finderExtensionEnabled MEMBER finderExtensionEnabled NOTIFY extensionEnabledChanged)
    Q_PROPERTY(bool autoStartEnabled MEMBER autoStartEnabled NOTIFY autoStartEnabledChanged)
    Q_PROPERTY(bool verboseLoggingEnabled MEMBER verboseLoggingEnabled NOTIFY verboseLoggingEnabledChanged)

public:
    static AdvancedTab* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setShellExtensionEnabled(bool value);
    void setFinderExtensionEnabled(bool value);
    void setAutoStartEnabled(bool value);
    void setVerboseLoggingEnabled(bool value);

    bool getShellExtensionEnabled() const { return shellExtensionEnabled; }
    bool getFinderExtensionEnabled() const { return finderExtensionEnabled; }
    bool getAutoStartEnabled() const { return autoStartEnabled; }
    bool getVerboseLoggingEnabled() const { return verboseLoggingEnabled; }

public Q_SLOTS:
    // The extension box's click, logged with the state it shows, then passed on as a toggle.
    void debugProperty(bool enabled);

Q_SIGNALS:
    void extensionEnabledChanged();
    void autoStartEnabledChanged();
    void verboseLoggingEnabledChanged();

    void openRuntimeFolderClicked();
    void openResourceUsageClicked();
    void collectLogsClicked();
    void clearCacheClicked();
    void toggleNotifications(bool enabled);
    void toggleShellExtension(bool enabled);
    void toggleAutoStart(bool enabled);
    void toggleVerboseLogging(bool enabled);

private:
    AdvancedTab();

    bool shellExtensionEnabled = false;
    bool finderExtensionEnabled = false;
    bool autoStartEnabled = false;
    bool verboseLoggingEnabled = false;
};
