// QuovaneLinuxAppStart: the desktop application's start-up between its application object and its
// event loop: branding, settings folder and log, the service-control run, the Controller, the
// hand-over of a later instance's arguments to the primary, the pages and the Controller's start.
// main runs it, and so do the end-to-end tests, with the same application class. GUI thread only;
// the hand-over to the primary blocks up to its time-out.
#pragma once

#include <QStringList>

#include <memory>

class Controller;
class QQmlApplicationEngine;
class QuovaneLinuxApp;

// Before the application object exists: high-DPI scaling and the software scene graph.
void prepareQtForQuovane();

class QuovaneLinuxAppStart {
public:
    // How long a later instance tries to hand its arguments over, and how long a restarting one
    // waits for the old primary to end.
    static constexpr int SEND_TIMEOUT_MS = 5000;
    static constexpr int RESTART_TAKEOVER_MS = 10000;

    // Runs the start-up with the process's arguments (program first). When the process ends
    // before its event loop, finished() is true and exitCode() the code to end with.
    QuovaneLinuxAppStart(QuovaneLinuxApp& app, const QStringList& arguments);
    ~QuovaneLinuxAppStart();

    bool finished() const { return m_finished; }
    int exitCode() const { return m_exitCode; }
    Controller* controller() const { return m_controller.get(); }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }

private:
    void run(QuovaneLinuxApp& app, const QStringList& arguments);
    void finish(int code);

    // The engine goes before the Controller whose back ends its pages use.
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    bool m_finished = false;
    int m_exitCode = 0;
};
