// The Nautilus extension's Qt side: one object per Nautilus process that owns the Qt core
// application (unless the process already has one), the 2 s refresh timer and every request to
// the daemon. Runs on Nautilus's main thread; Qt's GLib event dispatcher shares Nautilus's main
// loop, so timer ticks and replies arrive there. Nothing here waits: requests end by themselves
// after one period, and one request at a time is in flight. The folders are listed on a thread of
// their own (FolderListings), again only when they change.
//
// Each refresh reads the daemon's log of state changes and then asks about the states of what may
// have changed only (ShownFolders says which entries): an open folder whose files do not change
// costs a small request every 2 s, and an emblem goes to Nautilus only when it differs from the
// one Nautilus was last given (KnownEmblems).
//
// Every folder a Nautilus view shows is refreshed, not only the last one Nautilus asked about: it
// does not ask about the files of a folder it keeps showing (another window, the way back), so
// their emblems would freeze. Which folders those are, ShownFolders tells; it has Nautilus look at
// a file of a quiet folder again, through the probe, to learn whether a view still shows it.
// Nothing is sent while no daemon port is known: the names of the browsed files go to the daemon
// the desktop settings name, never to a port where any local user may listen.
#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkReply;

namespace qv::shellext {

// The emblem name for a state name of the daemon.
const char* emblemForState(const QString& state);

} // namespace qv::shellext

class networkHelper : public QObject {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 2000;

    // Receives, for each path whose emblem the daemon's report changed, the file URI that Nautilus
    // knows it by and the new emblem (nullptr: none). The module has Nautilus ask about the file
    // again, and then hands it knownEmblem: a state that stays the same costs Nautilus nothing.
    using EmblemSink = std::function<void(const char* uri, const char* emblem)>;
    // Gives the port text at each refresh: the daemon may have moved to another port since the
    // last file Nautilus asked about, and a folder left open must follow it.
    using PortSource = std::function<QString()>;
    // Has Nautilus look at the file under this URI again, when it holds it: a view that shows the
    // file's folder asks about it again. False when Nautilus holds no such file.
    using Probe = std::function<bool(const char* uri)>;

    static networkHelper* GetInstance();

    void setEmblemSink(EmblemSink sink);
    void setPortSource(PortSource source);
    void setProbe(Probe probe);
    // The emblem of the last report for a decoded local path; nullptr when none came.
    const char* knownEmblem(const QString& path) const;
    // A port text whose leading digits give a port from 1 to 65535 replaces the port; an empty
    // text (no port in the settings) leaves none; anything else keeps the one before.
    void setPortNumber(const QString& portText);
    // Counts one more (or one less) file that Nautilus holds in the folder, a decoded local path,
    // and asked about now; the folder is forgotten with its last file.
    void holdFolder(const QString& folder);
    void releaseFolder(const QString& folder);
    // Nautilus asked about the file (a decoded local path) now: a view shows its folder. A file
    // whose state is not known goes out with the next request, before the rest of its folder, and
    // so does one Nautilus asks about of itself (it changed).
    void fileAsked(const QString& file, bool isFolder);
    void setIsDebug(int debug);
    int portNumber() const;
    // The folders refreshed, sorted.
    QStringList heldFolders() const;
    // {"localPath": [...]}: the next request's entries of the refreshed folders, those that may
    // have changed, folders ending with "/", as many as one request carries; empty when there is
    // none.
    QByteArray prepareJson();
    // The folder entries listed so far, over every listing.
    qint64 entriesListed() const;
    void postStatusRequest(const QByteArray& body);
    void postMenuCommand(const QByteArray& body);

public Q_SLOTS:
    void changesRead(QNetworkReply* reply);
    void statusRequestFinished(QNetworkReply* reply);
    void menuRequestFinished(QNetworkReply* reply);
    void slotTimerAlarm();

private:
    networkHelper();
    ~networkHelper() override;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    static networkHelper* m_instance;
};
