/*
 * Runs the start-up sequence from the constructor: branding, settings folder and log, then a
 * service command, a hand-over to the primary instance, or the controller with the QML engine. The
 * early ends go through finish, which stores an exit code because a constructor cannot return one.
 * A start that goes through keeps the engine and controller alive until the destructor.
 */
#include "QuovaneLinuxAppStart.h"

#include <QDebug>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include "Controller.h"
#include "Log.h"
#include "Partner.h"
#include "QuovaneLinuxApp.h"
#include "Settings.h"

// Both settings have to be made early: high-DPI scaling before the application object exists, the
// scene graph backend before the first Quick window.
void prepareQtForQuovane()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
}

QuovaneLinuxAppStart::QuovaneLinuxAppStart(QuovaneLinuxApp& app, const QStringList& arguments)
{
    run(app, arguments);
}

QuovaneLinuxAppStart::~QuovaneLinuxAppStart()
{
    // The engine goes first, so that its pages are gone before the controller is destroyed.
    m_engine.reset();
    m_controller.reset();
}

void QuovaneLinuxAppStart::finish(int code)
{
    m_finished = true;
    m_exitCode = code;
}

void QuovaneLinuxAppStart::run(QuovaneLinuxApp& app, const QStringList& arguments)
{
    qInfo() << "It's Linux";
    Partner::loadApplicationSettings();
    QCoreApplication::setApplicationName(Partner::applicationName);
    const QString settingsPath = Settings::getSettingsPath();
    if (!QDir(settingsPath).exists())
        QDir().mkpath(settingsPath);
    Log::initLogger(QStringLiteral("ui"));
    qInfo() << "Starting" << Partner::applicationName << "v." << QV_GUI_VERSION << " - GIT:" << Controller::sourceRevision() << "...";

    // Handled before the controller exists, so a service command neither sends to a primary nor
    // takes its place.
    if (arguments.size() > 1 && arguments.at(1) == QLatin1String("service")) {
        qInfo() << "Auxillary launch for service control";
        executeServiceControlCommand(arguments);
        finish(0);
        return;
    }

    m_controller = std::make_unique<Controller>();
    Controller* controller = m_controller.get();
    // Queued, so that a quit emitted during this start-up waits for the event loop; quitting
    // directly before the loop runs would have no effect.
    QObject::connect(controller, &Controller::quit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&app, &QuovaneLinuxApp::receivedLinuxEvent, controller, &Controller::primaryArguments);

    const bool restarting = appIsRestarting(arguments);
    if (app.isSecondary() && !restarting) {
        qInfo() << "Secondary instance started. Sending arguments to Primary";
        if (!app.sendMessage(argumentsToJsonString(arguments), SEND_TIMEOUT_MS))
            qWarning() << "The primary instance did not take the arguments";
        finish(0);
        return;
    }
    // A restart follows the old instance, which is quitting: take its place, so that later
    // instances find this one.
    if (app.isSecondary() && !app.becomePrimary(RESTART_TAKEOVER_MS))
        qWarning() << "The previous instance is still running; this one takes no messages";
    QObject::connect(&app, &QuovaneLinuxApp::receivedMessage, controller,
                     [controller](quint32 instanceId, const QByteArray& message) {
                         controller->secondaryArguments(int(instanceId), message);
                     });

    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    // load() returns nothing; an empty list is how a failed main.qml shows.
    if (m_engine->rootObjects().isEmpty()) {
        qDebug() << "QML load error. Terminating";
        finish(255);
        return;
    }
    qDebug() << "qml root objects count: " << m_engine->rootObjects().size();
    controller->init();
    if (app.isPrimary())
        migrateLegacyHostNameSetting();
    // A restart handles its own arguments even if the takeover failed and it is still secondary.
    if (app.isPrimary() || restarting)
        controller->primaryArguments(arguments);
    qInfo() << "Scene graph backend:" << QQuickWindow::sceneGraphBackend();
}
