/*
 * Writes shell scripts that stand in for the transfer program and lets a test steer and inspect
 * them. The constructor points WebHandlerItem at the temporary folder, use() installs a script
 * there, and the script leaves its records beside itself for recorded() to read. A script that
 * calls awaitRelease polls for the file "go", which release() creates; after 400 polls of 0.05 s,
 * about 20 s, it goes on by itself.
 */
#include "StubPrograms.h"

#include <QFile>
#include <QSaveFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "GuiTestMain.h"
#include "Partner.h"
#include "WebHandlerItem.h"

namespace qvtest {

StubPrograms::StubPrograms()
{
    WebHandlerItem::setProgramFolder(m_dir.path());
}

StubPrograms::~StubPrograms()
{
    WebHandlerItem::setProgramFolder(QString());
}

void StubPrograms::use(const QString& body, bool executable)
{
    const QString path = m_dir.filePath(Partner::applicationName + "-Core");
    // QSaveFile writes to a temporary name and renames it on commit, so a shell still reading the
    // previous script keeps its own file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("Cannot write the stub %s", qPrintable(path));
    file.write("#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$dir/argv\"\n"
               "IFS= read -r line; printf '%s' \"$line\" > \"$dir/stdin\"\n"
               "awaitRelease() { i=0; while [ ! -e \"$dir/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; }\n");
    file.write(body.toUtf8() + "\n");
    if (!file.commit())
        qFatal("Cannot write the stub %s", qPrintable(path));
    QFile::setPermissions(path, executable ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Records of the previous stub would pass for the new one's, and a leftover "go" would release
    // it at once.
    for (const char* record : {"argv", "stdin", "go"})
        QFile::remove(m_dir.filePath(record));
}

QString StubPrograms::recorded(const QString& file) const
{
    return fileText(m_dir.filePath(file));
}

void StubPrograms::release() const
{
    QFile go(m_dir.filePath("go"));
    go.open(QIODevice::WriteOnly);
}

QString progressLine(const QString& state, int progress, const QString& details, qint64 size, bool isFile)
{
    const QJsonObject line{{"cloudPath", "/Web/x"}, {"details", details}, {"isFile", isFile}, {"localPath", "/tmp/x"},
                           {"progress", progress},  {"size", size},       {"state", state}};
    // Single quotes around the line in the script: the JSON holds none.
    return "echo '" + QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)) + "'";
}

} // namespace qvtest
