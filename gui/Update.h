// Update: the desktop application's check for a newer release. It holds the daemon's environment
// tag, the newest version and download link the service offers, and compares dotted version texts
// by number. The key that identifies the desktop application to the service's upgrade query is a
// setting of the desktop settings file (qvUpdateApiKey), whose default is the key issued for this
// application; a value that is no key of that form is not used. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class RestClient;

class Update : public QObject {
    Q_OBJECT

public:
    explicit Update(QObject* parent = nullptr);

    // The settings key and its default value.
    static const QString API_KEY_SETTING;
    static const QString DEFAULT_API_KEY;

    QString version() const { return m_version; }
    QString link() const { return m_link; }
    QString envTag() const { return m_envTag; }
    // The settings file's key when it has the form of one (36 characters, groups of 8, 4, 4, 4 and
    // 12 upper-case hexadecimal digits joined by "-"), else the default.
    static QString apiKey();
    static bool isApiKey(const QString& text);

    // Stores the tag with every "windows" written "win".
    void setEnvTag(QString tag);
    void setUpgradeInfo(QString version, QString link);
    bool isFilled() const;
    // major × 1000000 + minor × 1000 + patch of the first three dot-separated parts (0 where a part
    // is no number), computed in 64 bits.
    static qint64 comparableVersion(const QString& text);
    bool versionGreaterThan(const QString& other) const;

    // Runs the check through the client: each environment tag the daemon reports asks the service
    // for its offer until an answer fills this object; each answer emits sigChecked.
    void attach(RestClient* client);
    // Takes the service's answer: an offer with a version and an https link, else this
    // application's own version with the web site (so the check is not repeated).
    void takeUpgradeInfo(const std::optional<std::pair<QString, QString>>& info);

Q_SIGNALS:
    void sigCurrentVersion(QString str);
    // The outcome of one answer: whether the offered version is newer than this application's.
    void sigChecked(bool newer, QString version);

private:
    QString m_version = QStringLiteral("0.0.0");
    QString m_link;
    QString m_envTag;
};
