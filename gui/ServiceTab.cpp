/*
 * Turns the user's choices about the system service into commands for Service, with a JSON
 * configuration where the command needs one, and signals when the local daemon child should stop
 * or start. The shown state is the code cached in Service, read again on a timer and on each
 * change signal. Both paths end in showStatus, where announceStart reduces repeated Running
 * readings to one serviceStarted; stopService and unticking the box set that flag again.
 */
#include "ServiceTab.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>

#include "Service.h"
#include "Settings.h"

ServiceTab* ServiceTab::instance()
{
    static ServiceTab* tab = new ServiceTab;
    return tab;
}

QObject* ServiceTab::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

ServiceTab::ServiceTab()
{
    connect(&refreshTimer, &QTimer::timeout, this, &ServiceTab::refreshStatus);
    // The notifier comes as a plain QObject, so the cast is needed to name its signal. showStatus
    // takes no argument: it drops the code sent and reads the cached one.
    connect(static_cast<ServiceNotifier*>(Service::notifier()), &ServiceNotifier::statusChanged, this,
            &ServiceTab::showStatus);
    refreshTimer.start(5000);
    serviceModeSetting = Service::mode() == 4;
    Q_EMIT serviceModeSettingChanged();
    mode = Service::mode() == 2;
    Q_EMIT modeRefreshed();
    // -1 means not yet known; setAvailable turns it into 1 or 0.
    availableSetting = -1;
    Q_EMIT availableSettingChanged();
}

QString ServiceTab::statusText(int code)
{
    switch (code) {
    case 1:
        return tr("Stopped");
    case 2:
        return tr("Start pending");
    case 3:
        return tr("Stop pending");
    case 4:
        return tr("Running");
    case 5:
        return tr("Continue pending");
    case 6:
        return tr("Pause pending");
    case 7:
        return tr("Paused");
    default:
        return tr("Unknown");
    }
}

void ServiceTab::setMode(bool value)
{
    // An unchanged value emits nothing, so a QML binding that writes back what it was just given
    // ends here.
    if (mode == value)
        return;
    mode = value;
    Q_EMIT modeRefreshed();
}

void ServiceTab::setServiceModeSetting(bool value)
{
    if (serviceModeSetting == value)
        return;
    serviceModeSetting = value;
    Q_EMIT serviceModeSettingChanged();
}

void ServiceTab::setStatus(const QString& value)
{
    if (status == value)
        return;
    status = value;
    Q_EMIT statusRefreshed();
}

void ServiceTab::setAvailableSetting(int value)
{
    if (availableSetting == value)
        return;
    availableSetting = value;
    Q_EMIT availableSettingChanged();
}

QString ServiceTab::servicePortSetting() const
{
    // Settings replaces text that is no port by the default, so a stored "70000" comes out as
    // "17017".
    return QString::number(Settings::servicePortSetting());
}

// The configuration as the Part's command line carries it; Service keeps only its allowed keys
// and turns the password into its hashed form before anything is written.
QString ServiceTab::configDataJsonString(const QString& userName, const QString& password, const QString& port) const
{
    QJsonObject object{{"UserName", userName},
                       {"Password", password},
                       {"WebUIPort", port},
                       {"ServiceBackend", Settings::read("qvBackend").toUpper()}};
    // Words with exactly one '=' become keys: "a=1 b c=2=3" adds only a. insert replaces an
    // existing key, so a word "WebUIPort=9000" wins over the port argument.
    for (const QString& word : Settings::read("qvCoreParams").split(QLatin1Char(' '))) {
        const QStringList parts = word.split(QLatin1Char('='));
        if (parts.size() == 2)
            object.insert(parts.at(0), parts.at(1));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void ServiceTab::writeServicePort()
{
    // Readers of the web port setting find the service there from now on, not the local daemon.
    Settings::writeWebPort(Settings::servicePortSetting());
}

void ServiceTab::startService(const QString& userName, const QString& password)
{
    qInfo() << "service start";
    const QString json = configDataJsonString(userName, password, servicePortSetting());
    Q_EMIT stopCoreIfRunning();
    Service::postCommand("start", json);
    writeServicePort();
}

void ServiceTab::setModeAutoAndStartService(const QString& userName, const QString& password)
{
    qInfo() << "service auto+start";
    const QString json = configDataJsonString(userName, password, servicePortSetting());
    // The local daemon child is told to stop before the service is told to start.
    Q_EMIT stopCoreIfRunning();
    writeServicePort();
    Service::postCommand("auto_start", json);
}

void ServiceTab::stopService()
{
    qInfo() << "service stop";
    Service::postCommand("auto_stop", QString());
    // Rearmed by hand: the next Running reading is announced even if no other state was seen in
    // between.
    announceStart = true;
    Q_EMIT startCoreIfStopped();
}

void ServiceTab::setModeAuto(const QString& userName, const QString& password)
{
    qInfo() << "service mode auto";
    const QString json = configDataJsonString(userName, password, servicePortSetting());
    // A running service only changes its mode and the local daemon is left alone; in any other
    // state, Unknown included, the service is started as well.
    if (Service::status() == Service::Running) {
        Service::postCommand("auto", json);
    } else {
        Q_EMIT stopCoreIfRunning();
        Service::postCommand("auto_start", json);
    }
    writeServicePort();
}

void ServiceTab::setModeManual(const QString& userName, const QString& password)
{
    qInfo() << "service mode manual";
    Service::postCommand("manual", configDataJsonString(userName, password, servicePortSetting()));
}

void ServiceTab::checkBoxClicked(bool enabled)
{
    // Only unticking acts here; ticking sends no command.
    if (enabled)
        return;
    Service::postCommand("disable", QString());
    announceStart = true;
    Q_EMIT startCoreIfStopped();
}

void ServiceTab::setAvailable(bool available)
{
    availableSetting = available ? 1 : 0;
    Q_EMIT availableSettingChanged();
}

void ServiceTab::refreshStatus()
{
    // The answer arrives later through statusChanged, so the call below still shows the previous
    // code.
    Service::updateStatus();
    showStatus();
}

void ServiceTab::showStatus()
{
    const int code = Service::status();
    status = statusText(code);
    Q_EMIT statusRefreshed();
    if (code == Service::Running) {
        // The readings 1, 4, 4, 1, 4 emit serviceStarted twice. The flag begins as true, so a
        // service that already runs when the application starts is announced too.
        if (announceStart)
            Q_EMIT serviceStarted();
        announceStart = false;
    } else {
        announceStart = true;
    }
}

#include "moc_ServiceTab.cpp"
