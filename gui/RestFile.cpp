/*
 * Reads the file member of an event; a non-empty object sets filled and rereads the path, while an
 * absent state keeps its earlier value.
 */
#include "RestFile.h"

#include "RestJson.h"

namespace Rest {

void File::fromJsonString(const QString& json)
{
    fromJsonObject(objectFromText(json));
}

void File::fromJsonObject(const QJsonObject& object)
{
    if (object.isEmpty()) {
        filled = false;
        return;
    }
    filled = true;
    localPath.clear();
    if (object.contains("localPath"))
        localPath = textOf(object.value("localPath"));
    if (object.contains("state"))
        state = textOf(object.value("state"));
}

} // namespace Rest
