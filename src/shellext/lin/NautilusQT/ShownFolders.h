// Which folders the Nautilus extension's refresh asks the daemon about, and which of their entries
// one request carries. Plain data on Nautilus's main thread; no clock: the owner calls nextRefresh
// once per refresh, and every age is counted in refreshes.
//
// Nautilus 43 keeps the file objects of a folder long after no window shows it, so the files it
// holds say little. What it does say: it asks the extension about a file again only while a view
// shows the file's folder. A folder stays in the refresh while Nautilus asked about one of its files
// lately; once it has not for QUIET_REFRESHES, the owner has Nautilus look at one of its files again
// (a probe), and the folder leaves the refresh when no ask came within ANSWER_REFRESHES. It comes
// back with the next ask (the probed file is asked about as soon as a view shows it again).
//
// A request carries only what may have changed: the entries Nautilus asked about whose state is
// not known (Nautilus asks about every file of a folder it opens), the entries whose state the
// daemon's log of changes or Nautilus itself says may differ, and every entry of a folder a view
// shows again (Nautilus does not ask about the files it kept) once, in turn. The entries asked
// about go first, in the order of the folder's listing (the
// order of the view), so that the rows on screen when a folder opens are among the first answered.
// Several folders share each request: each gets SHARE entries in turn until the request is full.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

namespace qv::shellext {

class ShownFolders {
public:
    static constexpr int QUIET_REFRESHES = 5;
    static constexpr int ANSWER_REFRESHES = 2;
    // The entries of one folder that wait at most, as many as a folder's listing holds; past them
    // the whole folder is asked about again in turn.
    static constexpr int MAX_WAITING = 100000;
    // The entries of one folder a request takes before the next folder's turn.
    static constexpr int SHARE = 500;

    ShownFolders();
    ~ShownFolders();
    ShownFolders(const ShownFolders&) = delete;
    ShownFolders& operator=(const ShownFolders&) = delete;

    // Nautilus holds one more file object of the folder (a cleaned path), and asked about it now.
    // True when the folder was not in the refresh before.
    bool hold(const QString& folder);
    // One file object less; the folder is forgotten with its last one.
    void release(const QString& folder);
    // Whether Nautilus holds a file of the folder.
    bool held(const QString& folder) const;
    // Nautilus asked about the file (a cleaned path) now: its folder, when held, is shown. A file
    // whose state is not known waits for the next request.
    void asked(const QString& file, bool isFolder = false, bool stateKnown = true);

    // The state of the cleaned path may have changed: the entry it is of a shown folder, and each
    // folder above it that is an entry of a shown folder, go with the coming requests.
    void changed(const QString& path);
    // As changed, and every entry of a shown folder at or below the folder.
    void changedBelow(const QString& folder);
    // Every entry of every shown folder.
    void changedAll();
    // The entries (cleaned, folders with a trailing "/" or without) go with the coming requests
    // again: the request that carried them failed.
    void askAgain(const QStringList& entries);

    struct Probe {
        QString folder;
        // The last file of the folder Nautilus asked about; empty when it came through hold only.
        QString file;
    };
    // Starts the next refresh: the folders whose probe went unanswered leave it, and the folders
    // to probe now are returned.
    std::vector<Probe> nextRefresh();
    // Nautilus holds no file of the folder that it could be told to look at: no view shows it.
    void notShown(const QString& folder);

    // The folders in the refresh, by name.
    QStringList folders() const;
    bool shown(const QString& folder) const;
    // Whether the folder awaits the answer to a probe of an earlier refresh: it may be shown no more.
    bool awaitingAnswer(const QString& folder) const;

    // The entries of the next request, handed to `take` in the order of entriesWithin until it
    // refuses one; the entries of a shown folder come from `entriesOf`. What was taken waits no
    // more, and each folder goes on in turn after its last entry taken.
    void nextRequest(const std::function<QStringList(const QString& folder)>& entriesOf,
                     const std::function<bool(const QString& entry)>& take);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// One folder's entries as the refresh would send them.
struct FolderEntries {
    QString folder;
    bool awaitingAnswer = false;
    // The listing, folders ending with "/".
    QStringList entries;
    // The entries Nautilus asked about whose state is not known.
    QStringList waiting;
    // The entries whose state may have changed, without a trailing "/".
    QStringList due;
    // Where in `entries` the folder goes on in turn; set to where the next request goes on.
    int resumeAt = 0;
    // The entries of a pass over the folder still to go in turn, -1 for a whole pass not begun.
    int passLeft = 0;
    // Set to the entries of `waiting` this request took.
    QStringList waitingTaken;
    // Set to the entries of `due` this request is done with: taken, or no longer listed.
    QStringList dueTaken;
};

// Hands the entries of one request to `take` until it refuses one, each entry once: first the
// waiting entries of every folder, in the order of its entries and then those its entries lack,
// sorted; then its due entries in the order of its entries; then what is left of each folder's
// pass, in turn from where the request before stopped. In each of these the folders share the
// request: SHARE entries of each in turn. The folders surely shown
// come before those awaiting a probe's answer, and among them the smaller before the larger, so
// that a folder larger than the request never takes the place of a small one in view.
void entriesWithin(std::vector<FolderEntries>& folders, const std::function<bool(const QString& entry)>& take);

} // namespace qv::shellext
