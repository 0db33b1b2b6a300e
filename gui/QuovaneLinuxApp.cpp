/*
 * Joins the single-instance object, whose calls and messages are passed through, with a watch on
 * the application's state and the free functions that interpret the command line. A return from
 * inactive to active leads from event through startAppAsUsual to receivedLinuxEvent, in the
 * primary only. The instance object is a child of the application and is destroyed with it.
 */
#include "QuovaneLinuxApp.h"

#include <QDebug>
#include <QApplicationStateChangeEvent>
#include <QGuiApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "Osxextension.h"
#include "Service.h"
#include "Settings.h"
#include "SingleInstance.h"

// The QApplication base is built before the instance member, so applicationName() can be asked
// here; the name set in QuovaneLinuxAppStart::run comes after this.
QuovaneLinuxApp::QuovaneLinuxApp(int& argc, char** argv, const QString& instanceFolder)
    : QApplication(argc, argv), instance(new SingleInstance(applicationName(), instanceFolder, this))
{
    qDebug() << "Is QuovaneLinuxApp Class";
    connect(instance, &SingleInstance::receivedMessage, this, &QuovaneLinuxApp::receivedMessage);
}

QuovaneLinuxApp::~QuovaneLinuxApp() = default;

bool QuovaneLinuxApp::isPrimary() const
{
    return instance->isPrimary();
}

bool QuovaneLinuxApp::isSecondary() const
{
    return instance->isSecondary();
}

bool QuovaneLinuxApp::sendMessage(const QByteArray& message, int timeoutMs)
{
    return instance->sendMessage(message, timeoutMs);
}

bool QuovaneLinuxApp::becomePrimary(int timeoutMs)
{
    return instance->becomePrimary(timeoutMs);
}

bool QuovaneLinuxApp::event(QEvent* event)
{
    qDebug() << "handling an event" << event;
    if (event->type() == QEvent::ApplicationStateChange) {
        const auto state = static_cast<QApplicationStateChangeEvent*>(event)->applicationState();
        qDebug() << "Previous Application state" << previousState;
        qDebug() << "Current Application state" << state;
        // Only this pair of states counts: hidden to active or a repeated active starts nothing.
        // previousState is updated after the test, which needs the earlier state.
        if (previousState == Qt::ApplicationInactive && state == Qt::ApplicationActive)
            startAppAsUsual();
        previousState = state;
    }
    return QApplication::event(event);
}

void QuovaneLinuxApp::startAppAsUsual()
{
    // One element, so the receiver sees a start with no arguments after the program.
    const QStringList args{QStringLiteral("Quovane")};
    if (!isPrimary()) {
        qDebug() << "It's secondary";
        return;
    }
    qDebug() << "It's primary";
    Q_EMIT receivedLinuxEvent(args);
}

QByteArray argumentsToJsonString(const QStringList& args)
{
    // The arguments prog and restart become ["prog","restart"] in UTF-8.
    return QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact);
}

bool appIsRestarting(const QStringList& args)
{
    // Only the word that matters: a web link among the arguments carries an access key.
    qDebug() << "Restarting: " << args.size() << "arguments, first after the program:"
             << (args.value(1).startsWith(QLatin1String("cloudfs:")) ? QStringLiteral("a web link") : args.value(1));
    // The size test comes first because at(1) needs an existing element, whereas value(1) above
    // gives an empty string for a missing one.
    return args.size() > 1 && args.at(1) == QLatin1String("restart");
}

void executeServiceControlCommand(const QStringList& args)
{
    // Five arguments are enough for a command and leave the configuration empty; index 5 exists
    // only from the sixth on.
    const QString configuration = args.size() == 6 ? args.at(5) : QString();
    if (args.size() < 5) {
        qCritical() << "Wrong service control command. Terminating";
        return;
    }
    Service::executeCommand(args.at(2), args.at(3), args.at(4), configuration);
}

void migrateLegacyHostNameSetting()
{
    qDebug() << "Checking if migrating from legacy client...";
    // The file itself marks the migration as done. An empty legacy name creates none, so the check
    // is repeated at the next start.
    const QString path = Settings::getSettingsPath() + "/var/lasthostname";
    if (QFile::exists(path)) {
        qDebug() << "lasthostname is present. Don't migrate";
        return;
    }
    qDebug() << "lasthostname isn't present. Migrate";
    const QString name = getQvJavaHostName();
    qDebug() << "Getting legacy hostname:" << (name.isEmpty() ? QStringLiteral("setting is empty.") : name);
    if (name.isEmpty()) {
        qDebug() << "Legacy hostname is empty. Skip migration";
        return;
    }
    qDebug() << "Legacy hostname is not empty. Writing to lasthostname";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qDebug() << "Can't create lasthostname";
        return;
    }
    file.write(name.toUtf8());
    file.flush();
    file.close();
    qDebug() << "lasthostname created";
}

#include "moc_QuovaneLinuxApp.cpp"
