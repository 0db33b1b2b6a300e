/*
 * Turns the text of a web link into a checked set of values, and that set back into a newly
 * encoded link for the child process. parse() looks at length, scheme and raw characters first,
 * then decodes each query piece, then judges the direction and the object name; the first failure
 * ends it with a translated reason and no link. childLink() and describe() check nothing
 * themselves, so they rely on fields that parse() has filled.
 */
#include "CloudfsLink.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <algorithm>

const QString CloudfsLink::DOWNLOAD = QStringLiteral("0");
const QString CloudfsLink::UPLOAD = QStringLiteral("1");

namespace {

constexpr char SCHEME[] = "cloudfs://";
// A file name longer than this many bytes cannot be made on Linux.
constexpr int MAX_NAME_BYTES = 255;

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" is a blank and "%XX" a byte, as the daemon decodes; a broken escape or bytes that are not
// UTF-8 give nothing.
std::optional<QString> decoded(const QString& part)
{
    const QByteArray raw = part.toUtf8();
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c == '+') {
            bytes += ' ';
            continue;
        }
        if (c != '%') {
            bytes += c;
            continue;
        }
        // Two more characters must follow the "%": for "%4" the test is 0 + 2 >= 2 and refuses,
        // while "%41" has size 3 and goes on.
        if (i + 2 >= raw.size())
            return std::nullopt;
        const int high = hexValue(raw.at(i + 1));
        const int low = hexValue(raw.at(i + 2));
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%4A" gives 4 * 16 + 10 = 74, the letter J. The bytes are gathered first and read as
        // UTF-8 after the loop, because one character may be spread over several escapes.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    const QString text = QString::fromUtf8(bytes);
    // fromUtf8 does not fail on bad bytes but puts U+FFFD in their place, so encoding the text
    // again shows the damage: "%FF" comes back as three bytes instead of one.
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

// Invisible characters that change how a name reads (a right-to-left override turns
// "photo\u202Egpj.exe" into "photoexe.jpg" on screen).
bool hasFormatCharacter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Format; });
}

// A name that stays one folder entry and reads as it is: no separator, no NUL, not "." or "..", no
// invisible format character, short enough.
bool isPlainName(const QString& name)
{
    // The limit counts UTF-8 bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused. An empty name passes here; parse() decides where one is allowed.
    return !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && name != QLatin1String(".") &&
           name != QLatin1String("..") && !hasFormatCharacter(name) && name.toUtf8().size() <= MAX_NAME_BYTES;
}

QString refuse(QString* refusal, const QString& reason)
{
    if (refusal)
        *refusal = reason;
    return reason;
}

} // namespace

bool CloudfsLink::isFile(const QString& objectType)
{
    bool ok = false;
    const int type = objectType.toInt(&ok, 10);
    return ok && type >= 200 && type <= 399;
}

bool CloudfsLink::carriesCredentials() const
{
    return !username.isEmpty() && !accesskey.isEmpty() && !expires.isEmpty();
}

bool CloudfsLink::needsPersonalKey() const
{
    return objectType == QLatin1String("300");
}

std::optional<CloudfsLink> CloudfsLink::parse(const QString& text, QString* refusal)
{
    if (text.size() > MAX_LENGTH) {
        refuse(refusal, QObject::tr("The link is too long."));
        return std::nullopt;
    }
    // Escaped control characters are still hidden in the raw text; they are caught after decoding.
    if (!text.startsWith(QLatin1String(SCHEME), Qt::CaseInsensitive) || hasControlCharacter(text)) {
        refuse(refusal, QObject::tr("This is not a transfer link."));
        return std::nullopt;
    }
    // Text between the scheme and the first "?" is not interpreted, and a later "?" stays part of
    // its key or value.
    const int question = text.indexOf(QLatin1Char('?'));
    if (question < 0) {
        refuse(refusal, QObject::tr("The link names no transfer."));
        return std::nullopt;
    }
    QHash<QString, QString> values;
    const QStringList pieces = text.mid(question + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        const int equals = piece.indexOf(QLatin1Char('='));
        const auto key = decoded(equals < 0 ? piece : piece.left(equals));
        // A piece without "=" is its own value, as the daemon reads it.
        const auto value = equals < 0 ? key : decoded(piece.mid(equals + 1));
        // Decoding can bring in what the raw check let pass: "%0A" is three plain characters there
        // and a line break here.
        if (!key || !value || hasControlCharacter(*key) || hasControlCharacter(*value)) {
            refuse(refusal, QObject::tr("The link is damaged."));
            return std::nullopt;
        }
        values.insert(*key, *value);
    }
    CloudfsLink link;
    // Keys not read below are dropped, though they too had to decode without damage.
    link.username = values.value(QStringLiteral("username"));
    link.accesskey = values.value(QStringLiteral("accesskey"));
    link.expires = values.value(QStringLiteral("expires"));
    link.objid = values.value(QStringLiteral("objid"));
    link.direction = values.value(QStringLiteral("direction"));
    link.xsharetoken = values.value(QStringLiteral("xsharetoken"));
    link.backend = values.value(QStringLiteral("backend"));
    link.objectname = values.value(QStringLiteral("objectname"));
    link.objectType = values.value(QStringLiteral("objectType"));
    if (link.direction != DOWNLOAD && link.direction != UPLOAD) {
        refuse(refusal, QObject::tr("The link says neither download nor upload."));
        return std::nullopt;
    }
    // An empty name is refused just for a folder download. A missing objectType counts as a
    // folder, so a link with "direction=0" alone ends here.
    if (!isPlainName(link.objectname) || (link.objectname.isEmpty() && link.isDownload() && link.isFolder())) {
        refuse(refusal, QObject::tr("The link names its object in a way that cannot be a file name."));
        return std::nullopt;
    }
    return link;
}

QString CloudfsLink::childLink(const QString& serviceBackend) const
{
    // The name and type of the object stay out of the child's link. The table points at the values
    // instead of copying them, which holds because it ends with this call.
    const std::pair<const char*, const QString*> keys[] = {
        {"username", &username}, {"accesskey", &accesskey},     {"expires", &expires}, {"objid", &objid},
        {"direction", &direction}, {"xsharetoken", &xsharetoken}, {"backend", &serviceBackend}};
    QStringList pieces;
    for (const auto& [key, value] : keys) {
        // An empty value leaves its key out, so an empty serviceBackend does not bring the link's
        // own backend back. Encoding keeps a value from starting a new pair ("a&b" becomes
        // "a%26b") and turns "+" into "%2B", since a bare "+" would be read as a blank.
        if (!value->isEmpty())
            pieces << QLatin1String(key) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(*value));
    }
    return QLatin1String(SCHEME) + QStringLiteral("transfer?") + pieces.join(QLatin1Char('&'));
}

QString CloudfsLink::describe() const
{
    return QStringLiteral("direction %1, %2%3, %4")
        .arg(direction, isFolder() ? QStringLiteral("folder") : QStringLiteral("file"),
             needsPersonalKey() ? QStringLiteral(" needing the personal key") : QString(),
             carriesCredentials() ? QStringLiteral("signs in itself") : QStringLiteral("needs the account"));
}
