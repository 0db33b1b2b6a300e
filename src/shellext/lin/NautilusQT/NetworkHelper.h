// The Nautilus extension's Qt side: one object per Nautilus process that owns the Qt core
// application (unless the process already has one), the 2 s refresh timer and every request to
// the daemon. Runs on Nautilus's main thread; Qt's GLib event dispatcher shares Nautilus's main
// loop, so timer ticks and replies arrive there. Nothing here waits: requests end by themselves
// after one period, and at most one state request is in flight.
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

    static networkHelper* GetInstance();

    void setEmblemSink(EmblemSink sink);
    // The emblem of the last report for a decoded local path; nullptr when none came.
    const char* knownEmblem(const QString& path) const;
    // A port text whose leading digits give a port from 1 to 65535 replaces the port; anything
    // else keeps the one before. The folder is a decoded local path.
    void setPortNumberAndParentPath(const QString& portText, const QString& folder);
    void setIsDebug(int debug);
    int portNumber() const;
    QString parentPath() const;
    // {"localPath": [...]}: the browsed folder's entries, folders ending with "/".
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
