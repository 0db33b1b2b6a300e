// The Nautilus extension's Qt side: one object per Nautilus process that owns the Qt core
// application (unless the process already has one), the 2 s refresh timer and every request to
// the daemon. Runs on Nautilus's main thread; Qt's GLib event dispatcher shares Nautilus's main
// loop, so timer ticks and replies arrive there. Nothing here waits: requests end by themselves
// after one period, and at most one state request is in flight.
//
// Every folder whose files Nautilus still holds is refreshed, not only the last one it asked
// about: Nautilus keeps the files of a folder it showed before (the way back, another window) and
// does not ask about them again, so their emblems would freeze.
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
    // knows it by and the new emblem. The module has Nautilus ask about the file again, and then
    // hands it knownEmblem: a state that stays the same costs Nautilus nothing.
    using EmblemSink = std::function<void(const char* uri, const char* emblem)>;
    // Gives the port text at each refresh: the daemon may have moved to another port since the
    // last file Nautilus asked about, and a folder left open must follow it.
    using PortSource = std::function<QString()>;

    static networkHelper* GetInstance();

    void setEmblemSink(EmblemSink sink);
    void setPortSource(PortSource source);
    // The emblem of the last report for a decoded local path; nullptr when none came.
    const char* knownEmblem(const QString& path) const;
    // A port text whose leading digits give a port from 1 to 65535 replaces the port; anything
    // else keeps the one before.
    void setPortNumber(const QString& portText);
    // Counts one more (or one less) file that Nautilus holds in the folder, a decoded local path;
    // the folder is refreshed while its count is above zero.
    void holdFolder(const QString& folder);
    void releaseFolder(const QString& folder);
    void setIsDebug(int debug);
    int portNumber() const;
    // The folders refreshed, sorted.
    QStringList heldFolders() const;
    // {"localPath": [...]}: the held folders' entries, folders ending with "/".
    QByteArray prepareJson() const;
    void postStatusRequest(const QByteArray& body);
    void postMenuCommand(const QByteArray& body);

public Q_SLOTS:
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
