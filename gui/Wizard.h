// Wizard: the back end of the sign-in and first-run window (QML singleton QuovaneQml.Wizard). The
// pages emit the user's choices as signals, which the Controller answers; the Controller drives
// the pages through the state signals (signing in, failed, new or known device). Properties are
// plain members: a write from QML emits only on a change, the setters emit every time. One
// instance, made on first use, owned by the QML engine once the engine has asked for it. GUI
// thread only.
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

class Wizard : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool applicationQuittingProperty MEMBER applicationQuittingProperty NOTIFY applicationQuittingPropertyChanged)
    Q_PROPERTY(bool folderNextEnabled MEMBER folderNextEnabled NOTIFY folderNextEnabledChanged)
    Q_PROPERTY(QString folderPathProperty MEMBER folderPathProperty NOTIFY folderPathPropertyChanged)
    Q_PROPERTY(bool rememberMeProperty MEMBER rememberMeProperty NOTIFY rememberMePropertyChanged)

public:
    static Wizard* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setApplicationQuittingProperty(bool value);
    void setFolderNextEnabled(bool value);
    // Stores the path in its uniform form (and so also decides whether Next is enabled).
    void setFolderPathProperty(const QString& path);
    QString getFolderPathProperty() const { return folderPathProperty; }
    bool getRememberMeProperty() const { return rememberMeProperty; }
    bool getApplicationQuittingProperty() const { return applicationQuittingProperty; }
    bool getFolderNextEnabled() const { return folderNextEnabled; }

public Q_SLOTS:
    // A folder the user typed or chose, as a local path with native separators; enables Next
    // exactly when it names an existing, writable folder.
    QString uniformFolderPath(QString path);
    // The desktop's folder chooser for Browse, opened in the folder the field shows (or the nearest
    // one above it that exists; the home folder for an empty or relative path, not the folder the
    // program was started from); the folder chosen there becomes folderPathProperty.
    void openFolderChooser(const QString& title, const QString& shown);

Q_SIGNALS:
    void applicationQuittingPropertyChanged();
    void folderNextEnabledChanged();
    void folderPathPropertyChanged();
    void rememberMePropertyChanged();

    // From the pages.
    void forgotPasswordLinkClicked();
    void registerLinkClicked();
    void loginClicked();
    void cancelLoginClicked();
    void launchClicked();

    // From the Controller.
    void hideWindow();
    void raiseWindow();
    void loggingInState();
    void loginFailedState(const QString& msg);
    void newDeviceLogin();
    void oldDeviceLogin();

private:
    Wizard() = default;

    bool applicationQuittingProperty = false;
    bool folderNextEnabled = false;
    QString folderPathProperty;
    bool rememberMeProperty = true;
};
