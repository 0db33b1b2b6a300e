/*
 * Serves HTTP on a loopback port from the Qt event loop of the test's own thread, so nothing is
 * accepted or answered unless that loop runs, for example in waitFor(). Each connection gathers
 * its bytes in a buffer until parseRequest finds a request in it, which serve() then records and
 * answers, forwards or leaves hanging. The setters only change the tables in Impl that serve()
 * looks up for each request, so they take effect from the next one on. State changes are kept as a
 * growing list, and a caller's place in it is a count of entries.
 */
#include "common/shellext/FakeDaemon.h"

#include <optional>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace qv::test {

namespace {

// The cap on a connection's buffer is 64 times this, 4 MiB, well above the largest body accepted.
constexpr int HEADER_LIMIT = 64 * 1024;

// The request in `data` once its head and body have arrived.
std::optional<RecordedRequest> parseRequest(const QByteArray& data)
{
    // Run again from the start of the buffer each time bytes arrive; no result means to wait for
    // more. A start line with fewer than two words gives the same, so such a request is not
    // answered.
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    // Splitting at the line feed leaves a carriage return on each line, which the trimming
    // removes.
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.front().trimmed().split(' ');
    if (start.size() < 2)
        return std::nullopt;
    RecordedRequest request;
    request.method = start[0];
    request.path = start[1];
    // Stays 0 without a Content-Length, or with one that is no number, and the request then counts
    // as complete at the end of its head.
    int length = 0;
    for (const QByteArray& line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toInt();
        else if (name == "content-type")
            request.contentType = value;
    }
    // Refused on its head, as the daemon refuses it.
    request.refused = length > FakeDaemon::MAX_BODY_BYTES;
    // Returns without waiting for the body, so body and at keep their defaults in the record.
    if (request.refused)
        return request;
    // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a length of 20, the request is
    // whole at 124 bytes.
    if (data.size() < headEnd + 4 + length)
        return std::nullopt;
    request.body = data.mid(headEnd + 4, length);
    request.at = std::chrono::steady_clock::now();
    return request;
}

QByteArray reply(const QByteArray& status, const QByteArray& body)
{
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// One record for each path asked, in the order of the request; a state of the path's own wins over
// the general one. A body that is not JSON or has no localPath array gives an empty list.
QByteArray eachPathWith(const QByteArray& request, const QString& state, const std::map<QString, QString>& own)
{
    QJsonArray records;
    for (const auto& path : QJsonDocument::fromJson(request).object().value("localPath").toArray()) {
        const auto found = own.find(path.toString());
        records.append(QJsonObject{{"localPath", path.toString()}, {"state", found == own.end() ? state : found->second}});
    }
    return QJsonDocument(QJsonObject{{"localPath", records}}).toJson(QJsonDocument::Compact);
}

constexpr char CHANGES_ROUTE[] = "/rest/filechanges";

// The daemon's log of state changes: a path, or an empty text for a change of everything.
struct ChangeLog {
    // Random for each object, so that a place handed out by one instance is not recognised by
    // another.
    const QString run = QString::number(QRandomGenerator::global()->generate64(), 16);
    QStringList entries;

    // With the run "a1f" and three entries logged, the current place is "a1f.3".
    QString place(int number) const { return run + "." + QString::number(number); }

    // The number in a place says how many entries the caller has already seen. With entries x, y
    // and z, "a1f.1" gives y and z and the next place "a1f.3"; asking with "a1f.3" gives an empty
    // list. A missing place, one of another run or one past the end cannot be continued from, so
    // the answer is that everything changed, as it is when an unseen entry is the empty text.
    QByteArray since(const QByteArray& query) const
    {
        const QString place = QUrlQuery(QString::fromUtf8(query)).queryItemValue("since");
        QJsonObject answer{{"next", this->place(static_cast<int>(entries.size()))}};
        bool known = false;
        const int number = place.startsWith(run + ".") ? place.mid(run.size() + 1).toInt(&known) : 0;
        const QStringList after = entries.mid(number);
        if (!known || number > entries.size() || after.contains(QString())) {
            answer.insert("all", true);
        } else {
            answer.insert("localPath", QJsonArray::fromStringList(after));
            answer.insert("below", QJsonArray());
        }
        return QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }
};

} // namespace

struct FakeDaemon::Impl {
    QTcpServer server;
    int upstreamPort = 0;
    ChangeLog log;
    std::map<QByteArray, QByteArray> answers;
    std::map<QByteArray, QString> eachAnswered;
    std::map<QString, QString> ownStates;
    std::set<QByteArray> hanging;
    std::map<QByteArray, int> hangingAbove;
    std::vector<RecordedRequest> recorded;

    // The bound itself is still answered: with 10 set, ten paths get a reply and eleven do not.
    bool tooLarge(const QByteArray& route, const QByteArray& body) const
    {
        const auto bound = hangingAbove.find(route);
        return bound != hangingAbove.end() &&
               QJsonDocument::fromJson(body).object().value("localPath").toArray().size() > bound->second;
    }

    // The request as the daemon takes it: its own port in the Host header (it refuses a foreign
    // one), and Connection: close, so that the daemon ends the answer and it can be read whole.
    QByteArray forUpstream(const QByteArray& raw) const
    {
        const int headEnd = raw.indexOf("\r\n\r\n");
        QByteArray head;
        for (const QByteArray& line : raw.left(headEnd).split('\n')) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name == "host" || name == "connection")
                continue;
            // The other headers pass through, Content-Length among them, which still fits because
            // the body is appended unchanged.
            head += line.trimmed() + "\r\n";
        }
        head += "Host: localhost:" + QByteArray::number(upstreamPort) + "\r\nConnection: close\r\n";
        return head + "\r\n" + raw.mid(headEnd + 4);
    }

    // Forwards the raw request to the real daemon and returns its whole answer.
    QByteArray forward(const QByteArray& raw)
    {
        // Blocks the event loop while it waits, so other connections are served only afterwards.
        // The answer ends when the daemon closes the connection or sends nothing for five seconds;
        // a failed connect gives an empty answer.
        QTcpSocket upstream;
        upstream.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(upstreamPort));
        if (!upstream.waitForConnected(5000))
            return {};
        upstream.write(raw);
        QByteArray answer;
        while (upstream.waitForReadyRead(5000))
            answer += upstream.readAll();
        return answer;
    }

    void serve(QTcpSocket* socket, const QByteArray& raw, RecordedRequest request)
    {
        QByteArray route = request.path;
        if (const int query = route.indexOf('?'); query >= 0)
            route.truncate(query);
        // With an upstream the tables of answers and hanging routes are not consulted. The record
        // is added only once the reply is in, so a test that waits for the request finds the reply
        // with it.
        if (upstreamPort) {
            const QByteArray answer = forward(forUpstream(raw));
            const int headEnd = answer.indexOf("\r\n\r\n");
            request.reply = headEnd < 0 ? QByteArray() : answer.mid(headEnd + 4);
            recorded.push_back(request);
            socket->write(answer);
            socket->disconnectFromHost();
            return;
        }
        // Recorded before the decision how to answer, so refused and hanging requests show up in
        // requests() too.
        recorded.push_back(request);
        if (request.refused) {
            socket->write(reply("400 Bad Request", "{}"));
            socket->disconnectFromHost();
            return;
        }
        // The socket stays open without a reply, so the caller runs into its own time limit
        // instead of seeing a closed connection.
        if (hanging.count(route) || tooLarge(route, request.body))
            return;
        const auto found = answers.find(route);
        const auto each = eachAnswered.find(route);
        // Skips the question mark: "/rest/filechanges?since=a1f.1" leaves "since=a1f.1". Without a
        // query the start lies past the end and the result is empty.
        const QByteArray query = request.path.mid(route.size() + 1);
        // The order decides: a state for each path, then a set body, then the change log, then an
        // empty object. A test can thus replace the change log's answer by setting that route
        // itself.
        request.reply = each != eachAnswered.end() ? eachPathWith(request.body, each->second, ownStates)
                        : found != answers.end()   ? found->second
                        : route == CHANGES_ROUTE && request.method == "GET" ? log.since(query)
                                                                            : QByteArray("{}");
        // The record holds a copy made before the reply was known. The event loop has not run
        // since, so the last record is still this request's.
        recorded.back().reply = request.reply;
        socket->write(reply("200 OK", request.reply));
        socket->disconnectFromHost();
    }
};

FakeDaemon::FakeDaemon(int upstreamPort) : m_impl(std::make_unique<Impl>())
{
    m_impl->upstreamPort = upstreamPort;
    m_impl->server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_impl->server, &QTcpServer::newConnection, [impl = m_impl.get()] {
        // One signal can stand for several waiting connections, so they are taken until none is
        // left.
        while (QTcpSocket* socket = impl->server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Shared because the handler outlives this function; it goes when the socket, and with
            // it the connection to the handler, is destroyed.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [impl, socket, buffer] {
                *buffer += socket->readAll();
                if (buffer->size() > HEADER_LIMIT * 64) {
                    socket->abort();
                    return;
                }
                if (auto request = parseRequest(*buffer)) {
                    // Copied and cleared before serving, so that bytes arriving later are not
                    // parsed together with this request.
                    const QByteArray raw = *buffer;
                    buffer->clear();
                    impl->serve(socket, raw, std::move(*request));
                }
            });
        }
    });
}

// Defined here, where Impl is complete, because the unique_ptr has to destroy it.
FakeDaemon::~FakeDaemon() = default;

int FakeDaemon::port() const
{
    return m_impl->server.serverPort();
}

// Replaces an answerEach() for the route and lifts a hang(); a bound set by hangAbove() stays in
// force.
void FakeDaemon::answer(const QByteArray& route, const QByteArray& body)
{
    m_impl->answers[route] = body;
    m_impl->eachAnswered.erase(route);
    m_impl->hanging.erase(route);
}

void FakeDaemon::answerEach(const QByteArray& route, const QString& state)
{
    m_impl->eachAnswered[route] = state;
    m_impl->answers.erase(route);
    m_impl->hanging.erase(route);
}

// Applies to every route set with answerEach(), and has no effect on a body set with answer().
void FakeDaemon::answerFor(const QString& path, const QString& state)
{
    m_impl->ownStates[path] = state;
}

// Checked before the answers, so it wins over one set earlier until answer() or answerEach() is
// called for the route again.
void FakeDaemon::hang(const QByteArray& route)
{
    m_impl->hanging.insert(route);
}

void FakeDaemon::hangAbove(const QByteArray& route, int paths)
{
    m_impl->hangingAbove[route] = paths;
}

void FakeDaemon::changed(const QStringList& paths)
{
    m_impl->log.entries += paths;
}

// Callers whose place lies before this entry are told that everything changed; those who have
// passed it get plain paths again.
void FakeDaemon::changedAll()
{
    m_impl->log.entries << QString();
}

std::vector<RecordedRequest> FakeDaemon::requests(const QByteArray& route) const
{
    std::vector<RecordedRequest> found;
    // The question mark in the comparison keeps a route from matching a longer one that merely
    // starts with the same text. The results are copies and do not follow later requests.
    for (const auto& request : m_impl->recorded)
        if (request.path == route || request.path.startsWith(route + "?"))
            found.push_back(request);
    return found;
}

// The condition is tested before the time, so one that already holds succeeds even with a limit of
// zero. The time is looked at only between rounds, so the wait can run somewhat past the limit.
bool FakeDaemon::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // taking a whole processor.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qv::test
