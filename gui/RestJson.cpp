/*
 * Converts JSON values to bounded integers and text to objects for the record readers. Every
 * double is checked for range before its cast, since an out-of-range cast is undefined.
 */
#include "RestJson.h"

#include <QJsonDocument>

#include <cmath>

namespace Rest {

// The number 2.5 gives 3 and the text " 42 " gives 42, while "2.5" is no integer text and gives 0.
// Null, arrays and objects match no branch and keep the initial 0.
qint64 wholeNumber(const QJsonValue& value, qint64 minimum)
{
    qint64 number = 0;
    if (value.isDouble()) {
        const double rounded = std::round(value.toDouble());
        if (!std::isfinite(rounded) || rounded < double(minimum) || rounded > double(MAX_WHOLE))
            return 0;
        number = qint64(rounded);
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().trimmed().toLongLong(&ok);
        if (!ok || number < minimum || number > MAX_WHOLE)
            return 0;
    } else if (value.isBool()) {
        number = value.toBool() ? 1 : 0;
    }
    return number;
}

// Drops the fraction toward zero, so -2.7 gives -2. On false, out is untouched and the caller must
// choose its own fallback.
bool truncatedNumber(const QJsonValue& value, qint64& out)
{
    if (!value.isDouble())
        return false;
    const double truncated = std::trunc(value.toDouble());
    if (!std::isfinite(truncated) || std::fabs(truncated) > double(MAX_WHOLE))
        return false;
    out = qint64(truncated);
    return true;
}

qint32 int32Of(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -2147483648.0 ||
        number > 2147483647.0)
        return 0;
    return qint32(number);
}

QJsonObject objectFromText(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace Rest
