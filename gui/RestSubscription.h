// Rest::Subscription: the account's subscription as GET /backend/account/subscription answers it.
// Only the keys present overwrite their fields. Plain value; nothing fails.
#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace Rest {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(const QJsonObject& object) { fromJsonObject(object); }
    explicit Subscription(const QString& json) { fromJsonString(json); }

    void fromJsonString(const QString& json);
    void fromJsonObject(const QJsonObject& object);

    qint32 subscriptionStateID = 0;
    qint32 subscriptionID = 0;
    QString subscriptionName;
    QString subscriptionDescriptor;
    qint32 subscriptionCategoryID = 0;
};

} // namespace Rest

Q_DECLARE_METATYPE(Rest::Subscription)
