// Osxextension: the Finder extension's switch on another platform; on Linux its slots do nothing.
// The folder-icon functions likewise stand for other platforms' folder decorations.
#pragma once

#include <QObject>
#include <QString>

class Osxextension : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public Q_SLOTS:
    void sltStartExtension() {}
    void sltStopExtension() {}
};

void changeDefaultFolderIcons();
void setFolderIcon(const QString& path, const QString& icon);
void unsetFolderIcon(const QString& path);
// The host name an older client kept; none on Linux.
QString getQvJavaHostName();
