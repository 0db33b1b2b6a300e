// Rest::Event: one entry of the daemon's UI events queue as the desktop application reads it. The
// "type" word (any letter case) becomes a type code; every field is reset before each read, so a
// record never keeps values of an earlier event. Plain value; nothing fails or is logged.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include "RestFile.h"

namespace Rest {

class Event {
public:
    enum Type : qint32 {
        Error = 0,
        Success,
        Show,
        ShowVersions,
        Share,
        SyncShare,
        Backup,
        BackupJob,
        Restore,
        FileChanged,
        Cloudfs,
        JobReport,
        CreateBackup,
        AddToBackup,
        None,
    };

    Event() = default;
    explicit Event(const QString& json) { fromJsonString(json); }

    // The code of a "type" word (compared lower-cased); None for any other word.
    static qint32 typeOf(const QString& word);

    void fromJsonString(const QString& json);
    void fromJsonObject(const QJsonObject& object);
    void fromDetailsObject(const QJsonObject& details);
    QString toJsonString() const { return jsonText; }

    QString jsonText;
    qint32 type = None;
    QString sourceType;
    QString errorKey;
    QString errorMessage;
    QString userName;
    QString shareeEmail;
    QString sharerEmail;
    QString message;
    QString details;
    QString autologinToken;
    bool showArchived = false;
    QString cloudPath;
    QJsonArray localPaths;
    QString localPath;
    File file;
    QStringList objectIds;
    QString objectId;
    QString objectGuid;
    QString xShareToken;
};

// The events of one GET /rest/events reply (an object keyed by decimal event ids), in the numeric
// order of their ids ("9" before "10"); keys that are no decimal id follow in text order. A reply
// that is no JSON object gives no events; a member whose value is no object gives a type-None event.
QVector<Event> eventsFromReply(const QString& text);

} // namespace Rest

Q_DECLARE_METATYPE(Rest::Event)
Q_DECLARE_METATYPE(QVector<Rest::Event>)
