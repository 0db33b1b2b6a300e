// Rest::Device: one device of the account as the cloud service describes it (device list, device
// lookup, device configuration); it also writes the empty device configuration document. Only the
// keys present overwrite their fields. Plain value; nothing fails or is logged.
#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace Rest {

class Device {
public:
    Device() = default;
    explicit Device(const QJsonObject& object) { fromJsonObject(object); }
    explicit Device(const QString& json) { fromJsonString(json); }

    void fromJsonString(const QString& json);
    void fromJsonObject(const QJsonObject& object);
    // {"generation": generation, "drss": []} in the indented JSON format.
    QString getEmptyDeviceConfiguration() const;

    qint64 deviceId = 0;
    quint32 generation = 0;
    QString deviceName;
    QString deviceGuid;
    QString model;
    QString vendor;
    bool runAsServiceAvailable = false;
    QString drss = QStringLiteral("[]");
};

} // namespace Rest

Q_DECLARE_METATYPE(Rest::Device)
