// What both file-manager extensions share: reading the desktop settings file (an INI file that the
// desktop application, the user and an installer write) and posting one JSON request to the
// daemon's local REST API. Runs on the file manager's GUI thread; nothing here blocks: a request is
// started and its reply arrives through the event loop.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace qv::shellext {

// The key's text in the section "General", or `fallback` when the key or the file is absent. The
// file is opened anew on every call, so an edit shows at the next read.
QString readSetting(const QString& iniPath, const QString& key, const QString& fallback = {});

// A switch that is on unless its text is exactly "false".
bool switchOnUnlessFalse(const QString& iniPath, const QString& key);

// A port text that is a decimal number from 1 to 65535 and nothing else.
std::optional<int> portFromText(const QString& text);

// Posts the compact JSON body to http://localhost:<port><route> with the content type the daemon
// requires. The reply aborts itself after `timeoutMs`, so a slow daemon never holds a request past
// its period. The manager owns the reply until the caller takes it with deleteLater.
QNetworkReply* postJson(QNetworkAccessManager& manager, int port, const QString& route,
                        const QByteArray& body, int timeoutMs);
// Gets http://localhost:<port><route>?<query> (no "?" without a query), with the same timeout.
QNetworkReply* get(QNetworkAccessManager& manager, int port, const QString& route, const QString& query,
                   int timeoutMs);
// The HTTP status of a finished reply; 0 when no answer came (no daemon, a timeout).
int httpStatus(const QNetworkReply& reply);

// The body {"localPath": [...]} of one state request, built path by path and counted as it grows:
// it never passes what the daemon reads of one request (a longer body it refuses whole), nor the
// paths one refresh asks about.
class PathsRequest {
public:
    static constexpr int MAX_PATHS = 10000;
    static constexpr int MAX_BYTES = 1024 * 1024;

    // At most `maxPaths` paths (1 to MAX_PATHS).
    explicit PathsRequest(int maxPaths = MAX_PATHS);

    // Adds the path, or returns false when it does not fit any more.
    bool add(const QString& path);
    int paths() const { return m_paths; }
    QByteArray body() const;

private:
    QByteArray m_listed;
    int m_paths = 0;
    int m_maxPaths = MAX_PATHS;
};

} // namespace qv::shellext
