// Rest::Share: one share of the account as GET /backend/shares lists it. A non-empty object
// replaces the whole record; an empty one changes nothing. Plain value; nothing fails.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

namespace Rest {

class Share {
public:
    Share() = default;
    explicit Share(const QJsonObject& object) { fromJsonObject(object); }
    explicit Share(const QString& json) { fromJsonString(json); }

    void fromJsonString(const QString& json);
    void fromJsonObject(const QJsonObject& object);

    QString objectPath;
    QString sharerEmail;
    QString shareeEmail;
    bool isOwner = false;
    qint32 state = 0;
};

} // namespace Rest

Q_DECLARE_METATYPE(Rest::Share)
Q_DECLARE_METATYPE(QList<Rest::Share>)
