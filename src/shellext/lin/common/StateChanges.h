// The extensions' side of the daemon's log of state changes (GET /rest/filechanges?since=<place>):
// where they read it from, and what an answer says may have changed. The extensions read it at each
// refresh and ask about the states of those paths only, of the entries a view newly shows and of
// those the file manager has no state of, instead of asking about every shown entry again: an open
// folder whose files do not change then costs a small request per refresh. Plain data; the owner's
// thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qv::shellext {

// The route of the log.
constexpr char CHANGES_ROUTE[] = "/rest/filechanges";

// What may have changed since the last answer.
struct StateChanges {
    // Every state may have changed: everything shown is asked about again.
    bool all = false;
    // Cleaned paths whose states, and those of the folders above them (theirs roll up), may differ.
    QStringList paths;
    // Cleaned folders: every state at or below them may differ.
    QStringList below;
};

class StateChangeLog {
public:
    // Paths of one answer read at most; an answer with more says "all".
    static constexpr int MAX_PATHS = 10000;
    // A place longer than this, or of other characters than the daemon's, is not kept.
    static constexpr int MAX_PLACE = 64;

    // The query that reads the log from where the last answer ended; empty before the first.
    QString query() const;
    // Reads the daemon's answer, its HTTP status and body; the next read goes on after it. The
    // first answer only gives the place: what a view shows by then is asked about anyway. An
    // answer that is not the log's (a daemon without it, an error) says "all" and keeps the place.
    StateChanges read(int status, const QByteArray& body);

private:
    QString m_place;
};

// The folders above the cleaned absolute path, the nearest first, up to "/" without it.
QStringList foldersAbove(const QString& path);

} // namespace qv::shellext
