// Rest::File: the file member of a UI event (a local path and its state name). Plain value.
#pragma once

#include <QJsonObject>
#include <QString>

namespace Rest {

class File {
public:
    File() = default;
    explicit File(const QJsonObject& object) { fromJsonObject(object); }
    explicit File(const QString& json) { fromJsonString(json); }

    void fromJsonString(const QString& json);
    // An empty object only clears filled; otherwise localPath is reread and state kept unless present.
    void fromJsonObject(const QJsonObject& object);

    bool filled = false;
    QString localPath;
    QString state;
};

} // namespace Rest
