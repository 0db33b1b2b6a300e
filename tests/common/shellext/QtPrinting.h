// Lets Boost.Test print the Qt values that the extensions' suites compare.
#pragma once

#include <ostream>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Text forms of Qt strings, byte arrays and JSON values for test messages; the JSON operator
// passes arrays and objects to the QByteArray one, which therefore has to be declared before it.
inline std::ostream& operator<<(std::ostream& out, const QString& text)
{
    return out << text.toStdString();
}

inline std::ostream& operator<<(std::ostream& out, const QByteArray& bytes)
{
    return out << bytes.toStdString();
}

inline std::ostream& operator<<(std::ostream& out, const QJsonValue& value)
{
    if (value.isArray())
        return out << QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    if (value.isObject())
        return out << QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    // Scalars print as plain text, 7 or true, and null as nothing.
    return out << value.toVariant().toString();
}
