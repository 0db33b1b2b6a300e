// WebHandlerItem: one web-link transfer, shown as one row of the transfer window. It runs the
// daemon's `cli cloudfs` as a child and reads the child's JSON progress lines. The child is the
// program <applicationName>-Core from the application's own folder (or its "core" subfolder), never
// from anywhere else; it gets its arguments as a list, and the link with the account's credentials
// on standard input (so that neither shows in the process list), written into a pipe before the
// child runs. Every line of the child is hostile: lines and texts are capped, numbers checked.
// The row ends in "Finished" only when the child said so and exited with 0; a child that crashes,
// exits otherwise or cannot be started ends in its error text or "Transfer failed".
// A QObject without parent on the GUI thread; nothing here waits for the child. The link, the access
// key, the share token, the expiry and the password are never logged.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

#include "CloudfsLink.h"

class WebHandlerItem : public QObject {
    Q_OBJECT

public:
    explicit WebHandlerItem(const CloudfsLink& link);
    ~WebHandlerItem() override;

    // The line that the child reads from standard input: the "Username=" and "Password=" words
    // when both are given, and the link's word, each quoted and escaped for the daemon's splitter.
    // Nothing when a user name or password holds a line break or a NUL.
    static std::optional<QByteArray> standardInputLine(const QString& username, const QString& password,
                                                       const QString& link);
    // The folder the child program is looked for in; empty means the application's own folder.
    // Tests point it at their stub programs.
    static void setProgramFolder(const QString& folder);
    // The backend that the child signs in at: the one the desktop settings configure ("" is the
    // default), whatever a link names.
    static QString configuredBackend();

    static QString getSizeString(const QJsonObject& obj);
    static QString getEtaString(const QString& seconds);

    // The child's arguments for the local path (the link itself travels on standard input).
    QStringList arguments(const QString& path) const;

    void initializingState();
    void startCore(const QString& path);
    void showChangedProgress(const QJsonObject& obj);
    void treatPlainTextAsError(const QString& line);
    void cancelTransfer();
    void openContainingFolder();
    // The child ended, or never started, without finishing the transfer.
    bool hasFailed() const { return failed; }

    bool visible = true;
    QString objectName;
    QString direction;
    bool isFolder = false;
    double progress = 0;
    QString progressText;
    bool active = false;
    // Set by the owner before `initializingState` and `startCore`.
    QString username;
    QString password;
    QString localPath;
    QString errorText;

Q_SIGNALS:
    void progressChanged(QJsonObject obj);
    void stateChanged();

private:
    void readOutput();
    void handleLine(QByteArray line);
    void processEnded(int exitCode, QProcess::ExitStatus status);
    void processError(QProcess::ProcessError error);
    void fail(const QString& why);
    void finish();
    // The program to start; empty when it is in neither place.
    QString findProgram() const;

    CloudfsLink link;
    QProcess* process;
    QByteArray partial;
    // Only the lines over the whole transfer count for a folder (the others are its files').
    bool summaryLinesOnly = false;
    bool finished = false;
    bool failed = false;
    bool canceled = false;
};
