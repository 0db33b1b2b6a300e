// A process of the real application class for the single-instance checks, driven by its
// arguments: gui_app_helper <instance folder> <mode> [words...]. It prints what it sees, one line
// at a time.
//   instance: prints "primary" or "secondary". A secondary sends its whole argument list to the
//             primary and ends with 0 when the primary took it, 1 otherwise. A primary prints
//             "message <id> <text>" for every message and runs until it is ended.
//   states:   feeds the words as application-state changes (Suspended, Hidden, Inactive, Active)
//             into the application and prints "started <list>" for every start "as usual".
#include <QApplicationStateChangeEvent>
#include <QMetaEnum>
#include <QStringList>
#include <QTimer>

#include <cstdio>

#include "QuovaneLinuxApp.h"

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

Qt::ApplicationState stateNamed(const QString& word)
{
    const QMetaEnum states = QMetaEnum::fromType<Qt::ApplicationState>();
    return Qt::ApplicationState(states.keyToValue(("Application" + word).toLatin1().constData()));
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    QuovaneLinuxApp app(argc, argv, folder);
    QObject::connect(&app, &QuovaneLinuxApp::receivedLinuxEvent, [](const QStringList& args) {
        say("started " + args.join(','));
    });
    if (mode == "states") {
        for (const QString& word : app.arguments().mid(3)) {
            QApplicationStateChangeEvent change(stateNamed(word));
            QCoreApplication::sendEvent(&app, &change);
        }
        return 0;
    }
    say(app.isPrimary() ? "primary" : "secondary");
    if (app.isSecondary())
        return app.sendMessage(argumentsToJsonString(app.arguments()), 5000) ? 0 : 1;
    QObject::connect(&app, &QuovaneLinuxApp::receivedMessage, [](quint32 id, const QByteArray& message) {
        say(QStringLiteral("message %1 %2").arg(id).arg(QString::fromUtf8(message)));
    });
    return app.exec();
}
