// The fake world of the Controller suites: a stand-in daemon beside the test program (started by
// the real CoreProcess as <applicationName>-Core), a recorder of the pages and folders the
// Controller opens, and a Controller after init whose quit and detached start are recorded instead
// of carried out.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Controller.h"

namespace ctrltest {

QByteArray json(const QJsonObject& object);

// Hands one UI event to the Controller as a poll of the daemon's queue would.
void deliver(Controller& controller, const QJsonObject& event);

// Writes the stand-in daemon "CtrlStub-Core" beside the test program and makes the application
// name "CtrlStub". Its behaviour: QV_CTRL_STUB "run" (prints PORT=$QV_CTRL_PORT and stays) or
// "crash" (prints the port and ends with code 3) or "signal" (prints the port and dies by the
// signal QV_CTRL_SIGNAL names) or "mute" (never prints a port) or "slowend" (prints the port and
// stays; SIGTERM, the stop reaching it, starts an orderly end of 7 s during which it writes its
// log, after which it leaves the file "ended" in the folder QV_CTRL_RECORD and ends with code 0).
void installStubDaemon();

// A fresh start for one case: no settings file, no sync folder, the back ends' shown state reset.
void resetWorld();

// Records what the Controller hands to QDesktopServices::openUrl (Qt's offscreen platform opens
// nothing itself) for its lifetime: the URLs' encoded forms, as the desktop's opener gets them.
class OpenRecorder : public QObject {
    Q_OBJECT

public:
    OpenRecorder();
    ~OpenRecorder() override;
    QStringList lines() const { return m_opened; }
    void clear() { m_opened.clear(); }

public Q_SLOTS:
    void open(const QUrl& url);

private:
    QStringList m_opened;
};

// A Controller after init, with event polling every 20 ms, its quits counted and its detached
// starts recorded (program first).
class Harness {
public:
    Harness();
    Controller controller;
    int quits = 0;
    QList<QStringList> started;
};

} // namespace ctrltest
