// Rest::Job: one element of the daemon's job list (GET /rest/jobs) with the progress figures
// derived from it. Counters and sizes are whole numbers in [0, 2^53] (anything else reads 0), so
// the sums and the percentage never overflow. Plain value; nothing fails or is logged.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace Rest {

class Job {
public:
    struct ProgressReport {
        qint64 total = 0;
        qint64 totalSize = 0;
        qint64 transferred = 0;
        qint64 remaining = 0;
        qint64 percent = 0;
        QString status;
        QString targetPath;
        QString jobId;
    };

    Job() = default;
    explicit Job(const QJsonObject& object) { fromJsonObject(object); }
    explicit Job(const QString& json) { fromJsonString(json); }

    void fromJsonString(const QString& json);
    void fromJsonObject(const QJsonObject& job);
    QString getDebugString() const;
    QString getDebugStringExtended() const;
    ProgressReport progressReport() const;

    QString jobId;
    QString strTargetPath;
    QString jobType;
    qint64 remaining = 0;
    qint64 skipped = 0;
    qint64 transferred = 0;
    qint64 total = 0;
    qint64 remainingSize = 0;
    qint64 skippedSize = 0;
    qint64 transferredSize = 0;
    qint64 partiallyTransferredSize = 0;
    qint64 totalSize = 0;
    QString status;
    QJsonArray objectReports;
};

} // namespace Rest

Q_DECLARE_METATYPE(Rest::Job::ProgressReport)
