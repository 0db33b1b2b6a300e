/*
 * Keeps one record per folder of what still has to be asked about it, and turns these records into
 * one request at a time. The calls that report holds, asks and changes only write to the records;
 * nextRequest copies those of the shown folders into FolderEntries, lets entriesWithin sort and
 * drain the copies, and writes the outcome back. nextRefresh moves on the counter that ages are
 * measured against and decides which folders drop out. The records live in one hash without a
 * lock, so the calls must not overlap across threads.
 */
#include "NautilusQT/ShownFolders.h"

#include <algorithm>
#include <tuple>

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "common/StateChanges.h"

namespace qv::shellext {

namespace {

// No real remainder can be negative, so -1 can stand for a pass whose length is not known yet;
// Request::passes replaces it with the size of the listing once there is one.
constexpr int WHOLE_PASS = -1;

struct Folder {
    // Calls of hold not yet matched by release. It is still 0 while hold creates the record, which
    // tells a new folder from a known one.
    int files = 0;
    bool shown = true;
    // The value of Impl::refresh at the last ask, not a time.
    int lastAsked = 0;
    // The refresh of the probe still unanswered; -1 when none.
    int probedAt = -1;
    QString lastFile;
    // Spelled as in the listing, a folder with its trailing slash; due holds its entries without
    // one.
    QSet<QString> waiting;
    QSet<QString> due;
    // An index into a listing that may be shorter by the next request; inTurn starts over at 0
    // when it no longer fits.
    int resumeAt = 0;
    int passLeft = 0;
};

QString withoutSlash(const QString& entry)
{
    return entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry;
}

} // namespace

struct ShownFolders::Impl {
    int refresh = 0;
    QHash<QString, Folder> folders;

    // A view shows the folder now; one that showed none before gets a whole pass: Nautilus asks
    // about none of the files it kept.
    void markAsked(Folder& folder) const
    {
        if (folder.files > 0 && !folder.shown)
            folder.passLeft = WHOLE_PASS;
        folder.shown = true;
        folder.lastAsked = refresh;
        folder.probedAt = -1;
    }

    // Finds the record by the parent path, so the entry must come without a trailing slash:
    // "/a/b/" would lead to the record of "/a/b" instead of "/a". A folder not shown needs no
    // note, as markAsked gives it a whole pass when it comes back.
    void markDue(const QString& entry)
    {
        const auto folder = folders.find(QFileInfo(entry).path());
        if (folder == folders.end() || !folder->shown)
            return;
        // A full set stays as it is, and the whole pass covers this entry along with the others.
        if (folder->due.size() < MAX_WAITING)
            folder->due.insert(entry);
        else
            folder->passLeft = WHOLE_PASS;
    }
};

ShownFolders::ShownFolders() : m_impl(std::make_unique<Impl>()) {}

ShownFolders::~ShownFolders() = default;

bool ShownFolders::hold(const QString& folder)
{
    Folder& held = m_impl->folders[folder];
    // Has to be read before markAsked sets shown. The first file of a folder finds files at 0 and
    // hold returns true; a second one right after finds 1 and shown, and hold returns false.
    const bool wasShown = held.files > 0 && held.shown;
    m_impl->markAsked(held);
    ++held.files;
    return !wasShown;
}

void ShownFolders::release(const QString& folder)
{
    const auto held = m_impl->folders.find(folder);
    // A folder without a record is ignored. The last release drops the record with its waiting and
    // due entries and its place in the pass.
    if (held != m_impl->folders.end() && --held->files <= 0)
        m_impl->folders.erase(held);
}

bool ShownFolders::held(const QString& folder) const
{
    return m_impl->folders.contains(folder);
}

void ShownFolders::asked(const QString& file, bool isFolder, bool stateKnown)
{
    const auto held = m_impl->folders.find(QFileInfo(file).path());
    if (held == m_impl->folders.end())
        return;
    // Done even when the state is known, because the ask itself is what answers a probe.
    m_impl->markAsked(*held);
    held->lastFile = file;
    // The slash matches the spelling of the listing; without it waitingInOrder would take the
    // folder for an unlisted entry and put it last.
    const QString entry = isFolder ? file + QLatin1Char('/') : file;
    if (!stateKnown && held->waiting.size() < MAX_WAITING)
        held->waiting.insert(entry);
}

// A change to "/a/b/c.txt" can alter the state of "/a/b" as well, which is an entry of "/a".
// markDue passes over the paths whose parent is not shown.
void ShownFolders::changed(const QString& path)
{
    m_impl->markDue(path);
    for (const QString& folder : foldersAbove(path))
        m_impl->markDue(folder);
}

void ShownFolders::changedBelow(const QString& folder)
{
    changed(folder);
    // The slash keeps a sibling such as "/a/bc" from counting as below "/a/b".
    const QString below = folder + QLatin1Char('/');
    for (auto shown = m_impl->folders.begin(); shown != m_impl->folders.end(); ++shown)
        if (shown->shown && (shown.key() == folder || shown.key().startsWith(below)))
            shown->passLeft = WHOLE_PASS;
}

void ShownFolders::changedAll()
{
    for (Folder& folder : m_impl->folders)
        if (folder.shown)
            folder.passLeft = WHOLE_PASS;
}

// The entries come back as due, even those first sent as waiting. The slash goes because markDue
// looks up the parent and due is kept without it; entries of folders no longer shown are dropped.
void ShownFolders::askAgain(const QStringList& entries)
{
    for (const QString& entry : entries)
        m_impl->markDue(withoutSlash(entry));
}

// With a last ask at refresh 10, the folder is probed at 15, stays at 16 (1 is below
// ANSWER_REFRESHES) and leaves at 17. An ask in between resets probedAt through markAsked, and the
// quiet count starts anew.
std::vector<ShownFolders::Probe> ShownFolders::nextRefresh()
{
    const int now = ++m_impl->refresh;
    std::vector<Probe> probes;
    for (auto folder = m_impl->folders.begin(); folder != m_impl->folders.end(); ++folder) {
        if (!folder->shown)
            continue;
        if (folder->probedAt >= 0) {
            // A folder that leaves here keeps its waiting and due entries, but nextRequest passes
            // over them until it is shown again.
            folder->shown = now - folder->probedAt < ANSWER_REFRESHES;
            continue;
        }
        if (now - folder->lastAsked < QUIET_REFRESHES)
            continue;
        folder->probedAt = now;
        probes.push_back({folder.key(), folder->lastFile});
    }
    return probes;
}

// The record itself stays, since its files are still counted. Clearing the rest loses nothing: the
// next ask finds shown false and starts a whole pass.
void ShownFolders::notShown(const QString& folder)
{
    const auto held = m_impl->folders.find(folder);
    if (held == m_impl->folders.end())
        return;
    held->shown = false;
    held->waiting.clear();
    held->due.clear();
    held->passLeft = 0;
}

QStringList ShownFolders::folders() const
{
    QStringList shown;
    for (auto folder = m_impl->folders.cbegin(); folder != m_impl->folders.cend(); ++folder)
        if (folder->shown)
            shown << folder.key();
    // The hash has no order of its own; sorting makes the result the same for the same folders.
    shown.sort();
    return shown;
}

bool ShownFolders::shown(const QString& folder) const
{
    const auto held = m_impl->folders.constFind(folder);
    return held != m_impl->folders.cend() && held->shown;
}

// The refresh that sends the probe does not count yet: probed at 15, the folder is still surely
// shown during 15 and awaits its answer from 16 on.
bool ShownFolders::awaitingAnswer(const QString& folder) const
{
    const auto held = m_impl->folders.constFind(folder);
    return held != m_impl->folders.cend() && held->shown && held->probedAt >= 0 &&
           held->probedAt < m_impl->refresh;
}

void ShownFolders::nextRequest(const std::function<QStringList(const QString& folder)>& entriesOf,
                               const std::function<bool(const QString& entry)>& take)
{
    std::vector<FolderEntries> request;
    for (const QString& name : folders()) {
        // This refers into the hash, so entriesOf must not hold or release folders while it runs.
        const Folder& folder = m_impl->folders[name];
        request.push_back({name,
                           awaitingAnswer(name),
                           entriesOf(name),
                           folder.waiting.values(),
                           folder.due.values(),
                           folder.resumeAt,
                           folder.passLeft,
                           {},
                           {}});
    }
    entriesWithin(request, take);
    for (const FolderEntries& sent : request) {
        // Looked up by name, as entriesWithin has sorted the copies and their positions no longer
        // match. Only what was taken leaves the sets; the remainder stays for the next request.
        Folder& folder = m_impl->folders[sent.folder];
        folder.resumeAt = sent.resumeAt;
        folder.passLeft = sent.passLeft;
        for (const QString& entry : sent.waitingTaken)
            folder.waiting.remove(entry);
        for (const QString& entry : sent.dueTaken)
            folder.due.remove(entry);
    }
}

namespace {

using Take = std::function<bool(const QString& entry)>;

// Hands the lists to `take` in shares, SHARE entries of each list in turn in the order of the
// lists, until every list is done; `taken(list, at)` follows each entry taken. False when `take`
// refused one.
bool inShares(const std::vector<QStringList>& lists, const Take& take,
              const std::function<void(std::size_t list, int at)>& taken)
{
    // Where each list goes on in the next round. Lists of 1200 and 300 entries go out as 500 and
    // 300, then 500, then 200 of the first.
    std::vector<int> next(lists.size(), 0);
    for (bool more = true; more;) {
        more = false;
        for (std::size_t list = 0; list < lists.size(); ++list) {
            const int end = std::min(static_cast<int>(lists[list].size()), next[list] + ShownFolders::SHARE);
            for (; next[list] < end; ++next[list]) {
                // An entry counts as taken only after take accepts it, so the refused one stays
                // for a later request.
                if (!take(lists[list][next[list]]))
                    return false;
                taken(list, next[list]);
            }
            more = more || next[list] < lists[list].size();
        }
    }
    return true;
}

// inShares over the folders surely shown, then over those awaiting a probe's answer (the folders
// sorted so).
bool byTiers(const std::vector<FolderEntries>& folders, const std::vector<QStringList>& lists,
             const Take& take, const std::function<void(std::size_t list, int at)>& taken)
{
    // Relies on the sort in entriesWithin: the first folder awaiting an answer starts the second
    // tier, which runs to the end.
    const auto firstAwaiting =
        static_cast<std::size_t>(std::find_if(folders.begin(), folders.end(),
                                              [](const FolderEntries& f) { return f.awaitingAnswer; }) -
                                 folders.begin());
    const std::vector<QStringList> surely(lists.begin(),
                                          lists.begin() + static_cast<std::ptrdiff_t>(firstAwaiting));
    const std::vector<QStringList> awaiting(lists.begin() + static_cast<std::ptrdiff_t>(firstAwaiting),
                                            lists.end());
    // The second call counts its lists from 0, so the index is shifted back to the folder's own. A
    // refusal in the first tier keeps the second from starting.
    return inShares(surely, take, taken) &&
           inShares(awaiting, take, [&](std::size_t list, int at) { taken(firstAwaiting + list, at); });
}

// The folder's waiting entries in the order of its entries, then those its entries lack (new since
// the listing, or not listed yet), sorted.
QStringList waitingInOrder(const FolderEntries& folder)
{
    if (folder.waiting.isEmpty())
        return {};
    QSet<QString> left(folder.waiting.begin(), folder.waiting.end());
    QStringList ordered;
    // remove is true only once per entry, so an entry listed twice goes out once, and what remains
    // in left is what the listing lacks.
    for (const QString& entry : folder.entries)
        if (left.remove(entry))
            ordered << entry;
    QStringList unlisted = left.values();
    unlisted.sort();
    return ordered + unlisted;
}

// The folder's due entries in the order of its entries, but those already sent; the due entries
// a listing lacks are done with (gone, or no file of the view).
QStringList dueInOrder(FolderEntries& folder, const QSet<QString>& sent)
{
    if (folder.due.isEmpty())
        return {};
    QSet<QString> left(folder.due.begin(), folder.due.end());
    QStringList ordered;
    for (const QString& entry : folder.entries)
        if (left.remove(withoutSlash(entry)) && !sent.contains(entry))
            ordered << entry;
    // An empty listing may just not have arrived, so it does not show that an entry is gone; the
    // due entries are then kept.
    if (!folder.entries.isEmpty())
        folder.dueTaken += left.values();
    return ordered;
}

// Up to `steps` entries of the folder in turn from where it goes on, but those already sent,
// with the step of each.
struct InTurn {
    QStringList entries;
    std::vector<int> steps;
};

// With 10 entries, resumeAt 8 and 4 steps it looks at 8, 9, 0 and 1. If 9 was sent already, the
// entries are 8, 0 and 1 with steps 0, 2 and 3, so goOn can count the skipped one too.
InTurn inTurn(FolderEntries& folder, const QSet<QString>& sent, int steps)
{
    const int count = static_cast<int>(folder.entries.size());
    if (folder.resumeAt < 0 || folder.resumeAt >= count)
        folder.resumeAt = 0;
    InTurn turn;
    for (int step = 0; step < std::min(steps, count); ++step) {
        const QString& entry = folder.entries[(folder.resumeAt + step) % count];
        if (sent.contains(entry))
            continue;
        turn.entries << entry;
        turn.steps.push_back(step);
    }
    return turn;
}

// Moves the folder on past the steps taken; all of them taken (or none there to take, all sent
// before): past all `steps`. The steps it moved on.
int goOn(FolderEntries& folder, const InTurn& turn, int taken, int steps)
{
    const int count = static_cast<int>(folder.entries.size());
    if (count == 0)
        return 0;
    // With steps 0, 2 and 3 and two entries taken, the folder moves on 3 and a resumeAt of 8 out
    // of 10 becomes 1. The full case is tested first so that a turn with nothing left to send
    // still advances, or its pass would never end.
    const int advanced = taken == static_cast<int>(turn.steps.size()) ? std::min(steps, count)
                         : taken == 0                                 ? 0
                                                                      : turn.steps[taken - 1] + 1;
    folder.resumeAt = (folder.resumeAt + advanced) % count;
    return advanced;
}

// The lists, turns and sent sets share the index of folders, so the vector must keep its order
// until the request ends. The steps run waiting, due, pass, as the later ones read sent to avoid
// repeats.
struct Request {
    std::vector<FolderEntries>& folders;
    const Take& take;
    // Per folder, the entries this request took.
    std::vector<QSet<QString>> sent;

    bool waitingFirst()
    {
        std::vector<QStringList> lists;
        for (const FolderEntries& folder : folders)
            lists.push_back(waitingInOrder(folder));
        return byTiers(folders, lists, take, [&](std::size_t f, int at) {
            folders[f].waitingTaken << lists[f][at];
            sent[f].insert(lists[f][at]);
        });
    }

    bool dueNext()
    {
        std::vector<QStringList> lists;
        for (std::size_t f = 0; f < folders.size(); ++f)
            lists.push_back(dueInOrder(folders[f], sent[f]));
        return byTiers(folders, lists, take, [&](std::size_t f, int at) {
            // take and sent get the spelling of the listing, which passes compares with; dueTaken
            // drops the slash so that nextRequest finds the entry in Folder::due.
            folders[f].dueTaken << withoutSlash(lists[f][at]);
            sent[f].insert(lists[f][at]);
        });
    }

    // What is left of each folder's pass, in turn; each folder then goes on past the entries taken.
    bool passes()
    {
        std::vector<InTurn> turns;
        std::vector<QStringList> lists;
        for (std::size_t f = 0; f < folders.size(); ++f) {
            FolderEntries& folder = folders[f];
            // A pass waits for the folder's listing.
            const int count = static_cast<int>(folder.entries.size());
            // Also shortens a pass begun on a longer listing. Without a listing -1 stays, and the
            // max below turns it into no steps.
            if (count > 0 && (folder.passLeft == WHOLE_PASS || folder.passLeft > count))
                folder.passLeft = count;
            turns.push_back(inTurn(folder, sent[f], std::max(0, folder.passLeft)));
            lists.push_back(turns.back().entries);
        }
        std::vector<int> taken(folders.size(), 0);
        const bool all = byTiers(folders, lists, take, [&](std::size_t f, int at) {
            sent[f].insert(lists[f][at]);
            ++taken[f];
        });
        // Runs after a refusal too, so a pass cut short goes on where it stopped. goOn never
        // returns more than the steps it was given, so passLeft does not fall below 0 here.
        for (std::size_t f = 0; f < folders.size(); ++f) {
            FolderEntries& folder = folders[f];
            const int advanced = goOn(folder, turns[f], taken[f], std::max(0, folder.passLeft));
            if (advanced > 0)
                folder.passLeft -= advanced;
        }
        return all;
    }
};

} // namespace

void entriesWithin(std::vector<FolderEntries>& folders, const Take& take)
{
    // byTiers needs the awaiting folders last. The name settles ties, so equal folders do not
    // change places between requests.
    std::sort(folders.begin(), folders.end(), [](const FolderEntries& a, const FolderEntries& b) {
        return std::make_tuple(a.awaitingAnswer, a.entries.size(), a.folder) <
               std::make_tuple(b.awaitingAnswer, b.entries.size(), b.folder);
    });
    Request request{folders, take, std::vector<QSet<QString>>(folders.size())};
    // What Nautilus shows now without an emblem first.
    if (request.waitingFirst() && request.dueNext())
        request.passes();
}

} // namespace qv::shellext
