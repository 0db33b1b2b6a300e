/*
 * Turns answers of the daemon's change log into paths to ask about again. The owner sends query(),
 * gives the reply to read(), and the stored place links the two: an accepted answer moves it, and
 * the next query starts there. An answer that fails its checks becomes "all" rather than an empty
 * list.
 */
#include "common/StateChanges.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace qv::shellext {

namespace {

constexpr int HTTP_OK = 200;

// The daemon's places are "<hex run>.<number>".
bool isPlace(const QString& text)
{
    if (text.isEmpty() || text.size() > StateChangeLog::MAX_PLACE)
        return false;
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (!((code >= u'0' && code <= u'9') || (code >= u'a' && code <= u'f') || code == u'.'))
            return false;
    }
    return true;
}

// The absolute paths of the array, cleaned; false when there are more than MAX_PATHS.
bool readPaths(const QJsonValue& value, QStringList& paths)
{
    // A missing member or one that is no array gives an empty array here, so it counts as no
    // changes, not as a failure.
    const QJsonArray array = value.toArray();
    if (array.size() > StateChangeLog::MAX_PATHS)
        return false;
    for (const QJsonValue& path : array) {
        const QString text = path.toString();
        if (text.startsWith(QLatin1Char('/')))
            paths << QDir::cleanPath(text);
    }
    return true;
}

} // namespace

QString StateChangeLog::query() const
{
    if (m_place.isEmpty())
        return {};
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("since"), m_place);
    return query.toString(QUrl::FullyEncoded);
}

StateChanges StateChangeLog::read(int status, const QByteArray& body)
{
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QString next = answer.value(QLatin1String("next")).toString();
    if (status != HTTP_OK || !isPlace(next))
        return {true, {}, {}};
    const bool first = m_place.isEmpty();
    // Moves on before the lists are read, so an answer that turns into "all" below is not asked
    // for again.
    m_place = next;
    if (first)
        return {};
    StateChanges changes;
    // The limit holds for each list and for their sum: 6000 paths and 5000 folders make 11000,
    // over 10000, hence "all".
    changes.all = answer.value(QLatin1String("all")).toBool() ||
                  !readPaths(answer.value(QLatin1String("localPath")), changes.paths) ||
                  !readPaths(answer.value(QLatin1String("below")), changes.below) ||
                  changes.paths.size() + changes.below.size() > MAX_PATHS;
    if (changes.all)
        return {true, {}, {}};
    return changes;
}

QStringList foldersAbove(const QString& path)
{
    // For "/home/u/a" this gives "/home/u", then "/home"; "/" has size 1 and ends the loop.
    QStringList folders;
    for (QString folder = QFileInfo(path).path(); folder.size() > 1 && folder.startsWith(QLatin1Char('/'));
         folder = QFileInfo(folder).path())
        folders << folder;
    return folders;
}

} // namespace qv::shellext
