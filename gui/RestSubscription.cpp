/*
 * Merges subscription JSON into the stored record key by key, so unparsable text changes nothing.
 * A key that is present with the wrong kind of value does overwrite its field, with 0 or an empty
 * text.
 */
#include "RestSubscription.h"

#include "RestJson.h"

namespace Rest {

void Subscription::fromJsonString(const QString& json)
{
    fromJsonObject(objectFromText(json));
}

void Subscription::fromJsonObject(const QJsonObject& object)
{
    if (object.contains("subscriptionStateID"))
        subscriptionStateID = int32Of(object.value("subscriptionStateID"));
    if (object.contains("subscriptionID"))
        subscriptionID = int32Of(object.value("subscriptionID"));
    if (object.contains("subscriptionName"))
        subscriptionName = textOf(object.value("subscriptionName"));
    if (object.contains("subscriptionDescriptor"))
        subscriptionDescriptor = textOf(object.value("subscriptionDescriptor"));
    if (object.contains("subscriptionCategoryID"))
        subscriptionCategoryID = int32Of(object.value("subscriptionCategoryID"));
}

} // namespace Rest
