/*
 * Turns the daemon's environment tag into an upgrade query and the service's answer into a verdict
 * on whether a newer version exists. attach links the two steps: a tag starts the query, and
 * takeUpgradeInfo stores the answer, compares and emits sigChecked. Once the stored link and
 * version count as filled, later tags start no query.
 */
#include "Update.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "Partner.h"
#include "RestClient.h"
#include "Settings.h"

const QString Update::API_KEY_SETTING = QStringLiteral("qvUpdateApiKey");
const QString Update::DEFAULT_API_KEY = QStringLiteral("A7C3E915-4B2D-4F86-9E10-5D8B2C6F7A34");

Update::Update(QObject* parent) : QObject(parent) {}

bool Update::isApiKey(const QString& text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return form.match(text).hasMatch();
}

QString Update::apiKey()
{
    const QString configured = Settings::read(API_KEY_SETTING);
    if (configured.isEmpty())
        return DEFAULT_API_KEY;
    if (isApiKey(configured))
        return configured;
    qWarning() << "Update: the configured API key has not the form of one; the default is used";
    return DEFAULT_API_KEY;
}

void Update::setEnvTag(QString tag)
{
    m_envTag = tag.replace(QLatin1String("windows"), QLatin1String("win"));
}

void Update::setUpgradeInfo(QString version, QString link)
{
    m_version = version;
    m_link = link;
}

bool Update::isFilled() const
{
    // "0.0.0" is the version this object starts with, so it means that no answer has been stored.
    return !m_link.isEmpty() && m_version != QLatin1String("0.0.0");
}

qint64 Update::comparableVersion(const QString& text)
{
    // Each part is a 32-bit number at most, so the 64-bit products and sum cannot overflow.
    const QStringList parts = text.split(QLatin1Char('.'));
    // "1.12.3" gives 1012003 and "1.9.40" gives 1009040, so 12 ranks above 9 where a text
    // comparison would not. Minor and patch must stay below 1000 to keep out of the next part's
    // digits.
    auto part = [&parts](int index) -> qint64 { return index < parts.size() ? parts[index].toInt() : 0; };
    return part(0) * 1000000 + part(1) * 1000 + part(2);
}

bool Update::versionGreaterThan(const QString& other) const
{
    return comparableVersion(m_version) > comparableVersion(other);
}

void Update::attach(RestClient* client)
{
    // Call attach once per client: a second call would connect the handlers again and double each
    // query.
    connect(client, &RestClient::sigEnvTag, this, [this, client](QString tag) {
        if (isFilled())
            return;
        setEnvTag(tag);
        client->sltGetUpgradeInfo(apiKey(), envTag());
    });
    connect(client, &RestClient::sigUpgradeInfo, this, &Update::takeUpgradeInfo);
}

void Update::takeUpgradeInfo(const std::optional<std::pair<QString, QString>>& info)
{
    const QString own = QStringLiteral(QV_GUI_VERSION);
    // The link is opened in the user's browser: only a web address over TLS is taken.
    const bool usable = info && !info->first.isEmpty() &&
                        QUrl(info->second, QUrl::StrictMode).scheme() == QLatin1String("https");
    // Without a usable offer the own version is stored, which is not greater than itself, so
    // sigChecked reports false.
    if (usable)
        setUpgradeInfo(info->first, info->second);
    else
        setUpgradeInfo(own, Partner::baseUrl);
    const bool newer = versionGreaterThan(own);
    qDebug() << "Update: offered" << m_version << (newer ? "is newer" : "is not newer");
    Q_EMIT sigChecked(newer, m_version);
}

#include "moc_Update.cpp"
