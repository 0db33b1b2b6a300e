/*
 * Collects the build's branding into static strings that other code reads directly.
 * loadApplicationSettings registers the resources, reads the partner file, lets two settings keys
 * change the base address and then reads the OAuth file. The order of its steps matters, since
 * later defaults are built from the application name and the final base address. Names meant for
 * paths go through readName, which falls back when isSafeName refuses a value.
 */
#include "Partner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSettings>
#include <QStringList>

#include "Settings.h"

// Outside any namespace, as Qt's resource initialiser requires: pulls the resource file's object
// out of the static library.
static void initGuiResources()
{
    Q_INIT_RESOURCE(gui_res);
}

QString Partner::partnerId;
QString Partner::applicationName;
QString Partner::applicationDisplayName;
QString Partner::manufacturerName;
QString Partner::baseUrl;
QString Partner::companyPretext;
QString Partner::registerUrl;
QString Partner::supportUrl;
QString Partner::forgotPasswordUrl;
QString Partner::registerOption;
QString Partner::rootFolderName;
QString Partner::syncFolderName;
QString Partner::defaultJobName;
QString Partner::ozuBackend;
QString Partner::ozuBaseUrl;
QString Partner::ozuLogoutUrl;
QString Partner::ozuLogoutCallback;
QString Partner::ozuClientId;
QString Partner::ldLibraryPath;
QFont Partner::buttonFont;
QFont Partner::headerFont;
QFont Partner::statusFont;
QFont Partner::labelFont;

const QString Partner::defaultWebDomain = QStringLiteral("quovane.com");

namespace {

QString defaultAddress(const QString& applicationName)
{
    return QStringLiteral("https://www.%1.com").arg(applicationName.toLower());
}

// A name that goes into a path; an unsafe one is refused in favour of the default.
QString readName(const QSettings& file, const QString& key, const QString& fallback)
{
    // The fallback stands in for a missing key as well as for a refused value: a rootFolderName of
    // a/b ends as "My " followed by the application name.
    const QString value = file.value(key, fallback).toString();
    if (Partner::isSafeName(value))
        return value;
    qWarning() << "Partner value refused for" << key << "(not usable in a file name)";
    return fallback;
}

// The sign-up page is opened in the user's browser with nothing but TLS.
QString httpsOnly(const QString& address)
{
    // An address that strict parsing rejects leaves an invalid URL, which turns into an empty
    // string.
    QUrl url(address, QUrl::StrictMode);
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        url.setScheme(QStringLiteral("https"));
    return url.toString();
}

} // namespace

// Two dots are refused anywhere, not only as a whole name: a..b fails, a.b passes, and so does an
// empty name.
bool Partner::isSafeName(const QString& name)
{
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String("..")) &&
           !name.contains(QChar(0));
}

void Partner::loadApplicationSettings(const QString& resourceFile, const QString& oauthFile)
{
    // The default path below lies in the compiled-in resources, which can be opened only once they
    // are registered.
    initGuiResources();
    QSettings partner(resourceFile.isEmpty() ? QStringLiteral(":/res/partner.ini") : resourceFile,
                      QSettings::IniFormat);
    qInfo() << "Partner-id: " << partner.value("partner").toInt();

    partnerId = partner.value("partner", "0").toString();
    // Read before the display name, the addresses and the root folder, whose defaults are built
    // from it.
    applicationName = readName(partner, "appname", QString());
    applicationDisplayName = partner.value("displayName", applicationName).toString();
    manufacturerName = readName(partner, "manufacturerName", QString());
    baseUrl = partner.value("baseUrl", defaultAddress(applicationName)).toString();
    companyPretext = partner.value("companyPretext").toString();

    const QString backend = Settings::read("qvBackend").toLower();
    // Other values leave the address as it is. The setting was lower-cased above, so QA counts as
    // qa.
    if (backend == "qa" || backend == "dev" || backend == "stg") {
        baseUrl = environmentalizeBaseUrl(QUrl(baseUrl), backend, companyPretext).toString();
        qInfo() << "qvBackend setting detected. baseUrl set to:" << baseUrl;
    }
    // Applied last, so an explicit address wins over both the partner file and the test
    // environment.
    const QString baseOverride = Settings::read("qvBaseUrl");
    if (!baseOverride.isEmpty())
        baseUrl = baseOverride;

    registerUrl = httpsOnly(partner.value("registerUrl", defaultAddress(applicationName)).toString());
    // This and the next address default to the base address as it stands after the overrides,
    // whereas registerUrl defaults to one made from the application name.
    supportUrl = partner.value("supportUrl", baseUrl).toString();
    forgotPasswordUrl = partner.value("forgotPasswordUrl", baseUrl).toString();
    registerOption = partner.value("registerOption", "true").toString();
    rootFolderName = readName(partner, "rootFolderName", "My " + applicationName);
    syncFolderName = readName(partner, "syncFolderName", "Zevuvivazo");
    defaultJobName = readName(partner, "defaultJobName", "Backup");
    qInfo() << applicationName << manufacturerName << baseUrl << registerUrl << registerOption
            << rootFolderName << syncFolderName << defaultJobName;

    QSettings oauth(oauthFile.isEmpty() ? QCoreApplication::applicationDirPath() + "/backend.ini" : oauthFile,
                    QSettings::IniFormat);
    ozuBackend = oauth.value("ozuBackend").toString();
    qInfo() << "ozuBackend:" << ozuBackend;
    // An empty value is not written, so a backend stored earlier stays in the settings.
    if (!ozuBackend.isEmpty())
        Settings::write("ozuBackend", ozuBackend);
    ozuBaseUrl = oauth.value("ozuBaseUrl").toString();
    ozuLogoutUrl = oauth.value("ozuLogoutUrl").toString();
    ozuLogoutCallback = oauth.value("ozuLogoutCallback").toString();
    ozuClientId = oauth.value("ozuClientId").toString();

    ldLibraryPath = QString::fromUtf8(qgetenv("LD_LIBRARY_PATH"));
}

QUrl Partner::environmentalizeBaseUrl(QUrl url, const QString& environment, const QString& pretext)
{
    // Labels are put in front one by one, so the pretext ends up first: environment qa and pretext
    // acme give acme, qa and then the default domain. Only the host changes; scheme, port and path
    // stay.
    QStringList labels = defaultWebDomain.split(QLatin1Char('.'));
    if (!environment.isEmpty())
        labels.prepend(environment);
    if (!pretext.isEmpty())
        labels.prepend(pretext);
    const QString host = labels.join(QLatin1Char('.'));
    qInfo() << "Test environment host:" << host;
    url.setHost(host, QUrl::StrictMode);
    return url;
}
