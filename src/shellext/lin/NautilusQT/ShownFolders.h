// Which folders the Nautilus extension's refresh asks the daemon about, and which entries fit in
// one request. Plain data on Nautilus's main thread; no clock: the owner calls nextRefresh once per
// refresh, and every age is counted in refreshes.
//
// Nautilus 43 keeps the file objects of a folder long after no window shows it, so the files it
// holds say little. What it does say: it asks the extension about a file again only while a view
// shows the file's folder. A folder stays in the refresh while Nautilus asked about one of its files
// lately; once it has not for QUIET_REFRESHES, the owner has Nautilus look at one of its files again
// (a probe), and the folder leaves the refresh when no ask came within ANSWER_REFRESHES. It comes
// back with the next ask (the probed file is asked about as soon as a view shows it again).
#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

namespace qv::shellext {

class ShownFolders {
public:
    static constexpr int QUIET_REFRESHES = 5;
    static constexpr int ANSWER_REFRESHES = 2;

    ShownFolders();
    ~ShownFolders();
    ShownFolders(const ShownFolders&) = delete;
    ShownFolders& operator=(const ShownFolders&) = delete;

    // Nautilus holds one more file object of the folder (a cleaned path), and asked about it now.
    void hold(const QString& folder);
    // One file object less; the folder is forgotten with its last one.
    void release(const QString& folder);
    // Nautilus asked about the file (a cleaned path) now: its folder, when held, is shown.
    void asked(const QString& file);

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

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// One folder's entries as the refresh would send them.
struct FolderEntries {
    QString folder;
    bool awaitingAnswer = false;
    QStringList entries;
};

// The entries of one request, at most `bound`: the folders surely shown before those awaiting a
// probe's answer, and among them the smaller before the larger, so that a folder larger than the
// bound never takes the place of a small one in view; the last folder that does not fit is cut.
QStringList entriesWithin(std::vector<FolderEntries> folders, int bound);

} // namespace qv::shellext
