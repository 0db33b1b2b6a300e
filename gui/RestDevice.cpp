/*
 * Reads a device record from JSON text or an object into plain fields and writes the empty
 * configuration built from the generation read last. Text goes through objectFromText, so text
 * that is no JSON object has no keys and leaves the record as it was.
 */
#include "RestDevice.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

#include "RestJson.h"

namespace Rest {

namespace {

// A whole JSON number in the unsigned 32-bit range; anything else gives 0.
quint32 generationOf(const QJsonValue& value)
{
    // The range is checked before the cast, because converting a double outside quint32 is
    // undefined. So 7 stays 7, while 7.5, -1 and 4294967296 give 0.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number > 4294967295.0)
        return 0;
    return quint32(number);
}

} // namespace

void Device::fromJsonString(const QString& json)
{
    fromJsonObject(objectFromText(json));
}

void Device::fromJsonObject(const QJsonObject& object)
{
    // truncatedNumber leaves its output alone on failure, so an unusable id is zeroed here;
    // otherwise the id of an earlier device would remain.
    if (object.contains("deviceId") && !truncatedNumber(object.value("deviceId"), deviceId))
        deviceId = 0;
    if (object.contains("deviceGuid"))
        deviceGuid = textOf(object.value("deviceGuid"));
    if (object.contains("deviceName"))
        deviceName = textOf(object.value("deviceName"));
    if (object.contains("model"))
        model = textOf(object.value("model"));
    if (object.contains("vendor"))
        vendor = textOf(object.value("vendor"));
    if (object.contains("drss"))
        drss = textOf(object.value("drss"));
    if (object.contains("generation"))
        generation = generationOf(object.value("generation"));
    if (object.contains("runAsServiceAvailable"))
        runAsServiceAvailable = object.value("runAsServiceAvailable").toBool(false);
}

QString Device::getEmptyDeviceConfiguration() const
{
    // A double holds every quint32 exactly, so the generation is written without rounding.
    const QJsonObject document{{"generation", double(generation)}, {"drss", QJsonArray()}};
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
}

} // namespace Rest
