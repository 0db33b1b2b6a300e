// FolderChooser: the desktop's folder chooser, as the wizard's Browse and a web link's download
// ask for a folder. A new dialog each time (nothing typed for an earlier question stays in it),
// application-modal, deleted once closed. GUI thread only; it never blocks.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace FolderChooser {

// The folder a chooser for the path opens in: the path itself when it is a folder, else the
// nearest folder above it that exists; the home folder for an empty or relative path. A folder
// that does not exist would open the chooser a level higher with its name typed in and nothing
// to accept. The path may be a "file:" URL.
QString startFolder(const QString& path);

// Opens the chooser titled title in startFolder(path). answer runs once, while context lives:
// with the one folder typed or picked, or with an empty text for a cancel or typed text that
// names several folders.
void open(const QString& title, const QString& path, QObject* context, std::function<void(const QString& chosen)> answer);

} // namespace FolderChooser
