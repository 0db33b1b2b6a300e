/*
 * Fills a share record from JSON text or an object; text that is no JSON object arrives as an
 * empty object and so leaves the record unchanged.
 */
#include "RestShare.h"

#include "RestJson.h"

namespace Rest {

void Share::fromJsonString(const QString& json)
{
    fromJsonObject(objectFromText(json));
}

void Share::fromJsonObject(const QJsonObject& object)
{
    if (object.isEmpty())
        return;
    objectPath = textOf(object.value("objectPath"));
    sharerEmail = textOf(object.value("sharerEmail"));
    shareeEmail = textOf(object.value("shareeEmail"));
    isOwner = object.value("isOwner").toBool(false);
    state = int32Of(object.value("state"));
}

} // namespace Rest
