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
#include "FakeRestServer.h"

namespace ctrltest {

QByteArray json(const QJsonObject& object);

// The credentials a signed-in user leaves behind.
void storeCredentials();

// UI events of the daemon's queue.
QJsonObject errorEvent(const QString& source, const QString& key);
QJsonObject successEvent(const QString& source);

// What the tray says the application waits for by itself (its tooltip's and menu's state line).
QString trayStatus();

// A fake daemon that hands out queued UI event batches, one per poll, and answers the rest with an
// empty object. The stand-in daemon announces its port.
struct FakeDaemon {
    FakeDaemon();
    // Answers the request to the held path that the server holds.
    void release();
    QStringList paths(const QByteArray& method) const;
    QByteArray bodyOf(const QByteArray& method, const QByteArray& path) const;

    FakeRestServer server;
    // Requests to this path are held until release().
    QByteArray held;
    QList<QByteArray> batches;
    QByteArray afterLogin;
    QByteArray jobs = "[]";
};

// Hands one UI event to the Controller as a poll of the daemon's queue would.
void deliver(Controller& controller, const QJsonObject& event);

// Writes the stand-in daemon "CtrlStub-Core" beside the test program and makes the application
// name "CtrlStub". Its behaviour: QV_CTRL_STUB "run" (prints PORT=$QV_CTRL_PORT and stays) or
// "crash" (prints the port and ends with code 3) or "signal" (prints the port and dies by the
// signal QV_CTRL_SIGNAL names) or "mute" (never prints a port) or "mutewatch" (never prints a
// port; SIGTERM leaves the file "terminated" in the folder QV_CTRL_RECORD and ends it with code 0)
// or "slowend" (prints the port and stays; SIGTERM, the stop reaching it, starts an orderly end of
// 7 s during which it writes its log, after which it leaves the file "ended" in the folder
// QV_CTRL_RECORD and ends with code 0).
void installStubDaemon();

// The stand-in's program as installStubDaemon writes it, or in its place one that ends at once with
// code 1 (a failed start, a half-written program in an upgrade), or none at all.
enum class StubProgram { Stub, EndsAtOnce, Missing };
void placeStubProgram(StubProgram program);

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
