#include "Wizard.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QQmlEngine>
#include <QUrl>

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

void Wizard::openFolderChooser(const QString& title)
{
    auto* dialog = new QFileDialog(nullptr, title, QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("folderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Typed text that names several folders chooses none.
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && chosen.size() == 1)
            setFolderPathProperty(chosen.first());
    });
    dialog->open();
}

#include "moc_Wizard.cpp"
