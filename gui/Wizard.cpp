/*
 * Backs the sign-in window with one process-wide object, through which page and caller share the
 * folder path, the Next flag and the quitting flag. A path from a caller or from the chooser goes
 * through setFolderPathProperty, which normalises it and checks the folder before storing it.
 * Change signals go out even when a value stays the same.
 */
#include "Wizard.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QUrl>

#include "FolderChooser.h"

Wizard* Wizard::instance()
{
    static Wizard* wizard = new Wizard;
    return wizard;
}

QObject* Wizard::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void Wizard::setApplicationQuittingProperty(bool value)
{
    applicationQuittingProperty = value;
    Q_EMIT applicationQuittingPropertyChanged();
}

void Wizard::setFolderNextEnabled(bool value)
{
    folderNextEnabled = value;
    Q_EMIT folderNextEnabledChanged();
}

void Wizard::setFolderPathProperty(const QString& path)
{
    folderPathProperty = uniformFolderPath(path);
    Q_EMIT folderPathPropertyChanged();
}

// Works on more than its argument: it sets folderNextEnabled and signals it before the caller
// stores the returned path. An empty path disables Next.
QString Wizard::uniformFolderPath(QString path)
{
    qDebug() << "Folder path changed" << path;
    if (path.startsWith(QLatin1String("file:/")))
        path = QUrl(path).toLocalFile();
    path = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    folderNextEnabled = info.isDir() && info.isWritable();
    Q_EMIT folderNextEnabledChanged();
    return path;
}

void Wizard::openFolderChooser(const QString& title, const QString& shown)
{
    FolderChooser::open(title, shown, this, [this](const QString& chosen) {
        if (!chosen.isEmpty())
            setFolderPathProperty(chosen);
    });
}

#include "moc_Wizard.cpp"
