/*
 * Turns the daemon's event replies into Event values. eventsFromReply sorts the reply's keys, then
 * gives each member back to Event as text, so that fromJsonString can keep that text beside the
 * decoded fields. fromJsonObject does the decoding and hands the nested details and file objects
 * to their own readers.
 */
#include "RestEvent.h"

#include <QJsonDocument>

#include <algorithm>
#include <iterator>

#include "RestJson.h"

namespace Rest {

namespace {

// The position of a word is its code in Event::Type, so both lists must keep the same order:
// "error" is 0 and "addtobackup" is 13. A new word goes in at the same place in both.
const char* const EVENT_TYPE_WORDS[] = {
    "error",     "success", "show",        "showversions", "share",     "syncshare",    "backup",
    "backupjob", "restore", "filechanged", "cloudfs",      "jobreport", "createbackup", "addtobackup"};

// An id given as a number becomes its whole-number text; one out of the exact range gives nothing.
QString idText(const QJsonValue& value)
{
    // A text passes unchanged, and other kinds that are no number give an empty text. The number
    // 12.7 becomes "12".
    if (!value.isDouble())
        return value.toString();
    qint64 number = 0;
    return truncatedNumber(value, number) ? QString::number(number) : QString();
}

} // namespace

qint32 Event::typeOf(const QString& word)
{
    const QString lower = word.toLower();
    for (qint32 code = 0; code < qint32(std::size(EVENT_TYPE_WORDS)); ++code)
        if (lower == QLatin1String(EVENT_TYPE_WORDS[code]))
            return code;
    return None;
}

void Event::fromJsonString(const QString& json)
{
    // Text that does not parse gives an empty object, so the fields are still reset and type
    // becomes None.
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    jsonText = QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    fromJsonObject(document.object());
}

// Overwrites only the keys present; fromJsonObject clears these three fields first, so a direct
// call keeps older values.
void Event::fromDetailsObject(const QJsonObject& object)
{
    if (object.contains("shareeEmail"))
        shareeEmail = textOf(object.value("shareeEmail"));
    if (object.contains("sharerEmail"))
        sharerEmail = textOf(object.value("sharerEmail"));
    if (object.contains("message"))
        message = textOf(object.value("message"));
}

void Event::fromJsonObject(const QJsonObject& object)
{
    auto text = [&object](const char* key) {
        return object.contains(key) ? textOf(object.value(key)) : QString();
    };
    type = object.contains("type") ? typeOf(textOf(object.value("type"))) : None;
    sourceType = text("sourceType");
    errorKey = text("errorKey");
    errorMessage = text("errorMessage");
    userName = text("userName");
    shareeEmail.clear();
    sharerEmail.clear();
    message.clear();
    // details may be a text or an object. A text is kept here and yields an empty object below; an
    // object leaves this field empty and fills the address and message fields instead.
    details = text("details");
    if (object.contains("details"))
        fromDetailsObject(object.value("details").toObject());
    autologinToken = text("autologinToken");
    showArchived = object.value("showArchived").toBool(false);
    localPaths = object.value("localPaths").toArray();
    cloudPath = text("cloudPath");
    localPath = text("localPath");
    // File keeps its old state when the key is absent, and an empty object only clears its flag,
    // so a fresh File is needed here.
    file = File();
    if (object.contains("file"))
        file.fromJsonObject(object.value("file").toObject());
    objectId = object.contains("objectId") ? idText(object.value("objectId")) : QString();
    objectGuid = text("objectGuid");
    xShareToken = text("xShareToken");
    // An unusable id still adds an empty entry, so positions match those in the reply.
    objectIds.clear();
    const QJsonArray ids = object.value("objectIds").toArray();
    for (const QJsonValue& id : ids)
        objectIds.append(idText(id));
}

QVector<Event> eventsFromReply(const QString& text)
{
    const QJsonObject object = objectFromText(text);
    // QJsonObject returns its keys in text order, which puts "10" before "9"; the sort turns "10",
    // "9", "x" into "9", "10", "x".
    QStringList keys = object.keys();
    auto idOf = [](const QString& key, bool& ok) { return key.toULongLong(&ok); };
    std::stable_sort(keys.begin(), keys.end(), [&idOf](const QString& a, const QString& b) {
        bool aOk = false;
        bool bOk = false;
        const quint64 aId = idOf(a, aOk);
        const quint64 bId = idOf(b, bOk);
        // Numeric ids come before other keys. This rule keeps the ordering consistent, as
        // std::stable_sort requires, when both kinds are mixed.
        if (aOk != bOk)
            return aOk;
        return aOk ? aId < bId : a < b;
    });
    QVector<Event> events;
    events.reserve(keys.size());
    for (const QString& key : keys)
        events.append(Event(QString::fromUtf8(QJsonDocument(object.value(key).toObject()).toJson())));
    return events;
}

} // namespace Rest
