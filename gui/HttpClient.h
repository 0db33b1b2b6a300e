// HttpClient: the desktop application's serial HTTP transport to the daemon's local REST API.
// Requests wait in a first-in first-out queue and exactly one is on the wire at a time; the
// request on the wire is known by its identity, so an overflow that empties the queue never makes
// the completing request remove (or overlap with) a request that was never sent. Every request
// ends in one success call with the reply body's text (also after a failure: then the daemon's
// error body or an empty text), after the error callback when one was given. A request that gets
// no answer within the time limit is aborted and completes as a failed reply. A raw request (a
// picture, say) gets the body's bytes whole instead of text cut at the first NUL, follows no
// redirect and is aborted as failed once its body passes its byte limit. GUI thread only;
// nothing blocks. Destroying the client drops the callbacks of every request still queued.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;

class HttpClient : public QObject {
    Q_OBJECT

public:
    using Response = QString;

    struct Error {
        QNetworkReply::NetworkError code = QNetworkReply::NoError;
        QString message;
    };

    struct RequestItem {
        qint32 method = 0; // 0 GET, 1 POST, 2 DELETE, 3 PUT
        QString url;
        QByteArray body;
        std::function<void(Response)> onSuccess;
        std::function<void(Error)> onError;
        quint64 id = 0;
        // Set for a raw request: gets the bytes instead of onSuccess getting text.
        std::function<void(QByteArray)> onBytes;
        qint64 maxBytes = 0;
    };

    // More waiting items than this overflow the queue.
    static constexpr int MAX_QUEUE = 100;

    explicit HttpClient(QObject* parent);
    ~HttpClient() override;

    void sendGetRequest(const QString& url, std::function<void(QString)> onSuccess,
                        std::function<void(Error)> onError = {});
    void sendDeleteRequest(const QString& url, std::function<void(QString)> onSuccess,
                           std::function<void(Error)> onError = {});
    void sendPostRequest(const QString& url, const QByteArray& body, std::function<void(QString)> onSuccess,
                         std::function<void(Error)> onError = {});
    void sendPutRequest(const QString& url, const QByteArray& body, std::function<void(QString)> onSuccess,
                        std::function<void(Error)> onError = {});
    // GET whose reply body arrives as bytes, at most maxBytes of them (more fail the request).
    void sendGetRawRequest(const QString& url, qint64 maxBytes, std::function<void(QByteArray)> onBytes,
                           std::function<void(Error)> onError = {});

    // Items waiting, the one on the wire included while it is still queued.
    int queueSize() const { return m_queue.size(); }

    // Milliseconds a request may take before it is aborted; tests shorten it.
    int timeoutMs = 30000;

Q_SIGNALS:
    void sigRequestQueueIsTooLong();

private:
    void addRequestToQueue(RequestItem item);
    void performRequest(const RequestItem& item);
    void completeRequest(QNetworkReply* reply, const RequestItem& item);
    void startNext();

    QNetworkAccessManager* m_manager;
    QList<RequestItem> m_queue;
    quint64 m_nextId = 1;
    quint64 m_onWire = 0; // id of the request on the wire, 0 when none
};
