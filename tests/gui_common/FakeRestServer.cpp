/*
 * Bytes arriving on a connection gather in that connection's own buffer until a whole request is
 * there. The request is then recorded and passed to the handler, whose reply goes back on the same
 * socket; without a handler or a reply it waits for answer() with its index. All this runs in
 * signal handlers, so the thread needs a running event loop.
 */
#include "FakeRestServer.h"

#include <QHostAddress>

FakeRestServer::FakeRestServer()
{
    // Port 0 lets the system pick a free port, which port() and url() then report.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

// The sockets outlive the buffers during member destruction; their disconnect must not reach us.
FakeRestServer::~FakeRestServer()
{
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
}

QString FakeRestServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeRestServer::answer(int index, const FakeReply& reply)
{
    // The socket is a QPointer, null once the socket is deleted, so answering a client that has
    // gone does nothing.
    if (index < 0 || index >= requests.size() || !requests[index].socket)
        return;
    write(requests[index].socket, reply);
}

void FakeRestServer::readFrom(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may bring several requests or part of one; an incomplete rest stays in the buffer
    // for the next readyRead.
    for (;;) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        FakeRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const int length = request.headers.value("content-length", "0").toInt();
        // With end at 40 and a Content-Length of 10 the request takes 40 + 4 + 10 = 54 bytes;
        // until they are there nothing is removed.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        request.socket = socket;
        requests.append(request);
        if (!m_handler)
            continue;
        if (const std::optional<FakeReply> reply = m_handler(request))
            write(socket, *reply);
    }
}

void FakeRestServer::write(QTcpSocket* socket, const FakeReply& reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
    out += "Content-Type: application/json; charset=utf-8\r\n";
    out += reply.extraHeaders;
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    socket->write(out);
}

#include "moc_FakeRestServer.cpp"
