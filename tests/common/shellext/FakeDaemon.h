// A stand-in for the daemon's local REST API in the file-manager extensions' suites: a loopback
// HTTP server on the test's Qt event loop that records every request and answers each route with
// the body the test set, or with a state for each path asked about, or never answers it. Like the
// daemon, it refuses a body longer than MAX_BODY_BYTES, and it keeps a log of state changes as the
// daemon does (GET /rest/filechanges), quiet until the test adds to it; each object is a run of
// its own. With an upstream port it forwards every request to the real daemon and records the
// daemon's answer as well.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qv::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QByteArray contentType;
    QByteArray body;
    QByteArray reply;
    std::chrono::steady_clock::time_point at;
    // The body was longer than the daemon takes: refused unread.
    bool refused = false;
};

class FakeDaemon {
public:
    // The daemon's bound on a request body.
    static constexpr int MAX_BODY_BYTES = 1048576;

    // upstreamPort 0: answers itself.
    explicit FakeDaemon(int upstreamPort = 0);
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;
    ~FakeDaemon();

    int port() const;
    // Answers the route (e.g. "/rest/files") 200 with this JSON body; a route never set gets 200 {}.
    void answer(const QByteArray& route, const QByteArray& body);
    // Answers each path of the request's "localPath" array with a record of this state, as the
    // daemon answers the paths it knows; the paths given a state of their own get theirs.
    void answerEach(const QByteArray& route, const QString& state);
    void answerFor(const QString& path, const QString& state);
    // Leaves the route's requests without an answer.
    void hang(const QByteArray& route);
    // Leaves the route's requests that carry more than `paths` paths without an answer, as a
    // daemon too busy to answer them within the caller's time.
    void hangAbove(const QByteArray& route, int paths);
    // Adds the paths to the log of state changes; or a change of everything.
    void changed(const QStringList& paths);
    void changedAll();
    // The requests of the route, whatever their query.
    std::vector<RecordedRequest> requests(const QByteArray& route) const;
    // Runs the Qt event loop until the condition holds or the limit passes.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::test
