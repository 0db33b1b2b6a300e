// The desktop application's entry: one window on the Qt Quick engine. Start-up, single instance
// and the pages come with the application itself.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include "Partner.h"

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    Partner::loadApplicationSettings();
    QGuiApplication::setApplicationName(Partner::applicationName);
    QGuiApplication::setApplicationDisplayName(Partner::applicationDisplayName);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    if (engine.rootObjects().isEmpty())
        return 255;
    return app.exec();
}
