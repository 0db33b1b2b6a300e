#include "FolderChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace FolderChooser {

namespace {

// More levels than any real path has: the walk up ends even on a path that never reaches "/".
constexpr int MAX_LEVELS = 4096;

} // namespace

QString startFolder(const QString& path)
{
    QString folder = path.startsWith(QLatin1String("file:")) ? QUrl(path).toLocalFile() : path;
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return QDir::homePath();
    folder = QDir::cleanPath(folder);
    for (int level = 0; level < MAX_LEVELS; ++level) {
        if (QFileInfo(folder).isDir())
            return folder;
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    return QDir::homePath();
}

void open(const QString& title, const QString& path, QObject* context, std::function<void(const QString& chosen)> answer)
{
    auto* dialog = new QFileDialog(nullptr, title, startFolder(path));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("folderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::ApplicationModal);
    // The dialog checks a typed path itself ("Directory not found").
    QObject::connect(dialog, &QDialog::finished, context, [dialog, answer = std::move(answer)](int result) {
        const QStringList chosen = dialog->selectedFiles();
        answer(result == QDialog::Accepted && chosen.size() == 1 ? chosen.first() : QString());
    });
    dialog->open();
}

} // namespace FolderChooser
