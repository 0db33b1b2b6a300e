/*
 * Sends requests strictly one after another. Each send method builds an item, which
 * addRequestToQueue numbers and appends; startNext takes the head if the wire is free,
 * performRequest connects the reply's signals, and completeRequest frees the wire, runs the
 * callback and calls startNext again. An item stays at the head of the queue while it is on the
 * wire, and m_onWire holds its id.
 */
#include "HttpClient.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

HttpClient::RequestItem makeItem(qint32 method, const QString& url, const QByteArray& body,
                                 std::function<void(QString)> onSuccess,
                                 std::function<void(HttpClient::Error)> onError)
{
    HttpClient::RequestItem item;
    item.method = method;
    item.url = url;
    item.body = body;
    item.onSuccess = std::move(onSuccess);
    item.onError = std::move(onError);
    return item;
}

} // namespace

HttpClient::HttpClient(QObject* parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)) {}

HttpClient::~HttpClient()
{
    m_queue.clear();
}

void HttpClient::sendGetRequest(const QString& url, std::function<void(QString)> onSuccess,
                                std::function<void(Error)> onError)
{
    addRequestToQueue(makeItem(0, url, {}, std::move(onSuccess), std::move(onError)));
}

void HttpClient::sendPostRequest(const QString& url, const QByteArray& body,
                                 std::function<void(QString)> onSuccess, std::function<void(Error)> onError)
{
    addRequestToQueue(makeItem(1, url, body, std::move(onSuccess), std::move(onError)));
}

void HttpClient::sendDeleteRequest(const QString& url, std::function<void(QString)> onSuccess,
                                   std::function<void(Error)> onError)
{
    addRequestToQueue(makeItem(2, url, {}, std::move(onSuccess), std::move(onError)));
}

void HttpClient::sendPutRequest(const QString& url, const QByteArray& body,
                                std::function<void(QString)> onSuccess, std::function<void(Error)> onError)
{
    addRequestToQueue(makeItem(3, url, body, std::move(onSuccess), std::move(onError)));
}

void HttpClient::sendGetRawRequest(const QString& url, qint64 maxBytes,
                                   std::function<void(QByteArray)> onBytes,
                                   std::function<void(Error)> onError)
{
    // There is no onSuccess here: a set onBytes is what marks the item as raw in performRequest
    // and completeRequest.
    RequestItem item = makeItem(0, url, {}, {}, std::move(onError));
    item.onBytes = std::move(onBytes);
    item.maxBytes = maxBytes;
    addRequestToQueue(std::move(item));
}

void HttpClient::addRequestToQueue(RequestItem item)
{
    // Ids start at 1, because 0 in m_onWire means that the wire is free.
    item.id = m_nextId++;
    m_queue.append(std::move(item));
    if (m_queue.size() > 5)
        qDebug() << "HttpClient: request queue size:" << m_queue.size();
    // The new item counts too, so the 101st triggers this and is dropped with the rest. Dropped
    // items get neither callback; the signal is their only notice.
    if (m_queue.size() > MAX_QUEUE) {
        // The request on the wire keeps its own copy and still completes; the waiting ones are dropped.
        qWarning() << "HttpClient: request queue overflow with" << m_queue.size() << "items; dropping them";
        m_queue.clear();
        Q_EMIT sigRequestQueueIsTooLong();
        return;
    }
    startNext();
}

void HttpClient::startNext()
{
    if (m_onWire != 0 || m_queue.isEmpty())
        return;
    m_onWire = m_queue.first().id;
    performRequest(m_queue.first());
}

void HttpClient::performRequest(const RequestItem& item)
{
    QNetworkRequest request(QUrl(item.url, QUrl::TolerantMode));
    if (!item.body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // A raw request goes to the address it was checked for, never to where a redirect points.
    if (item.onBytes)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = nullptr;
    switch (item.method) {
    case 1:
        reply = m_manager->post(request, item.body);
        break;
    case 2:
        reply = m_manager->deleteResource(request);
        break;
    case 3:
        reply = m_manager->put(request, item.body);
        break;
    default:
        reply = m_manager->get(request);
        break;
    }
    // A daemon that accepts the connection and never answers would hold the queue for ever.
    auto* timer = new QTimer(reply);
    // The timer is a child of the reply and goes with it. It limits the whole request, not a pause
    // in it. abort() makes the reply emit its error and finished signals, so a timeout also ends
    // in completeRequest.
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        qWarning() << "HttpClient: request timed out";
        reply->abort();
    });
    timer->start(timeoutMs);
    if (item.onBytes) {
        const qint64 limit = item.maxBytes;
        // Qt reports a total of -1 when the size is unknown, which passes the check, so received
        // decides then. With a limit of 1000, an announced total of 5000 aborts at the first
        // report, an unknown one once more than 1000 bytes are in.
        connect(reply, &QNetworkReply::downloadProgress, reply,
                [reply, limit](qint64 received, qint64 total) {
                    if ((received <= limit && total <= limit) || !reply->isRunning())
                        return;
                    qWarning() << "HttpClient: reply larger than" << limit << "bytes; aborted";
                    reply->abort();
                });
    }
    // The item is captured by value, since an overflow may clear the queue meanwhile. Qt emits
    // this signal before finished, so onError runs before the closing callback.
    connect(reply, &QNetworkReply::errorOccurred, this, [reply, item](QNetworkReply::NetworkError code) {
        if (item.onError)
            item.onError({code, reply->errorString()});
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, item] { completeRequest(reply, item); });
}

void HttpClient::completeRequest(QNetworkReply* reply, const RequestItem& item)
{
    QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    // Text ends at the first NUL, while raw bytes may contain NULs and stay whole.
    const int nul = body.indexOf('\0');
    if (nul >= 0 && !item.onBytes)
        body.truncate(nul);
    // Deletion is deferred because this runs inside the reply's own signal.
    reply->disconnect(this);
    reply->deleteLater();
    // The queue moves on before the callback runs, so a request the callback sends queues behind
    // the waiting ones instead of finding this one still counted on the wire.
    if (m_onWire == item.id)
        m_onWire = 0;
    // The head may be another request. If 7 is on the wire when the queue overflows and 108 is
    // added afterwards, the end of 7 must leave 108 in place for startNext.
    if (!m_queue.isEmpty() && m_queue.first().id == item.id)
        m_queue.removeFirst();
    if (item.onBytes) {
        // Only a whole answer of success: a redirect, which is not followed, gives no bytes either.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An empty array stands for failure, but a successful answer without a body looks the same
        // to onBytes.
        const bool whole = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300 &&
                           body.size() <= item.maxBytes;
        item.onBytes(whole ? body : QByteArray());
    } else if (item.onSuccess) {
        item.onSuccess(QString::fromUtf8(body));
    }
    // If the callback has sent a request, the next item is already on the wire and this does
    // nothing.
    startNext();
}

#include "moc_HttpClient.cpp"
