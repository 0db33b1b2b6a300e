// Conversions of hostile JSON values into the whole numbers the desktop client uses: ids, sizes
// and counters are taken only inside the range a JSON number holds exactly (±2^53), so that no
// conversion overflows and sums of a few of them stay far inside 64 bits.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Rest {

// The largest whole number a JSON number (an IEEE double) holds exactly.
constexpr qint64 MAX_WHOLE = 9007199254740992LL;

// A number rounded to the nearest whole number, a text holding a decimal integer, true as 1;
// anything else, or a value outside [minimum, MAX_WHOLE], gives 0.
qint64 wholeNumber(const QJsonValue& value, qint64 minimum = 0);

// A number with its fraction dropped, in ±MAX_WHOLE; anything else gives false.
bool truncatedNumber(const QJsonValue& value, qint64& out);

// A whole JSON number that fits 32 bits; anything else (a fraction, a text, too large) gives 0.
qint32 int32Of(const QJsonValue& value);

// The text of a JSON text; any other value gives an empty text.
inline QString textOf(const QJsonValue& value)
{
    return value.toString();
}

// Parses UTF-8 JSON text; an empty object when the text is not a JSON object.
QJsonObject objectFromText(const QString& text);

} // namespace Rest
