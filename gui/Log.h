// Log: the desktop log. Installed as Qt's message handler, it appends every message as one
// timestamped line to <data folder>/log/<name>.log (ui.log for the application) and keeps the file
// bounded: every hundredth message it looks at the size and, at the limit, moves the file to
// <name>.log.bak, replacing the older one. Debug messages are written only with verbose logging on.
// The log file is owner-only (0600): daemon output and account names pass through it. Qt calls the
// handler on the logging thread; the application logs from its main thread. Nothing throws.
#pragma once

#include <QString>
#include <QtGlobal>

class Log {
public:
    static void initLogger(const QString& name);
    static void messageOutput(QtMsgType type, const QMessageLogContext& context, const QString& message);
    static void setVerbose(bool verbose);
    static QString typeToString(QtMsgType type);
    // The path of the current log file.
    static QString filePath();

    static QString logName;
    static bool verboseLogging;
    static qint32 logSize;
    static qint32 truncateCounter;
};
