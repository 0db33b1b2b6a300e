// A small fake of the daemon's local REST server for the desktop suites: a QTcpServer on 127.0.0.1
// that parses HTTP/1.1 requests (keep-alive, Content-Length bodies), records each one and answers
// it through the test's handler, or holds it until the test answers it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>

struct FakeRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
    QPointer<QTcpSocket> socket;
};

struct FakeReply {
    FakeReply(int status = 200, QByteArray body = {}, QByteArray extraHeaders = {})
        : status(status), body(std::move(body)), extraHeaders(std::move(extraHeaders))
    {
    }
    int status;
    QByteArray body;
    QByteArray extraHeaders; // whole header lines, each ending in CRLF
};

class FakeRestServer : public QObject {
    Q_OBJECT

public:
    // The handler answers a request, or returns nothing to hold it.
    using Handler = std::function<std::optional<FakeReply>(const FakeRequest&)>;

    FakeRestServer();
    ~FakeRestServer() override;
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString& path) const;
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Answers the index-th recorded request (one held by the handler).
    void answer(int index, const FakeReply& reply);

    QList<FakeRequest> requests;

private:
    void readFrom(QTcpSocket* socket);
    static void write(QTcpSocket* socket, const FakeReply& reply);

    QTcpServer m_server;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    Handler m_handler;
};
