/*
 * Decodes one job and derives its totals and percentage. fromJsonObject takes the type and target
 * from the job and its rule, and the counters from its report; progressReport then copies the
 * stored figures and computes the percentage. Each read replaces the whole record, so a missing
 * report leaves zero counters.
 */
#include "RestJob.h"

#include <algorithm>

#include "RestJson.h"

namespace Rest {

void Job::fromJsonString(const QString& json)
{
    fromJsonObject(objectFromText(json));
}

void Job::fromJsonObject(const QJsonObject& job)
{
    const QJsonObject report = job.value("report").toObject();
    const QJsonObject rule = job.value("rule").toObject();
    jobType = textOf(job.value("jobType"));
    jobId = textOf(report.value("jobId"));
    strTargetPath = textOf(rule.value("strTargetPath"));
    // Lower-cased once here, so later comparisons of the status can use lower-case words.
    status = textOf(report.value("status")).toLower();
    remaining = wholeNumber(report.value("remaining"));
    skipped = wholeNumber(report.value("skipped"));
    transferred = wholeNumber(report.value("transferred"));
    remainingSize = wholeNumber(report.value("remainingSize"));
    skippedSize = wholeNumber(report.value("skippedSize"));
    transferredSize = wholeNumber(report.value("transferredSize"));
    total = skipped + remaining + transferred;
    totalSize = skippedSize + remainingSize + transferredSize;
    // Reset before the early return below, so a report without objectReports does not keep the
    // parts of an earlier read.
    objectReports = QJsonArray();
    partiallyTransferredSize = 0;
    if (!report.contains("objectReports"))
        return;
    objectReports = report.value("objectReports").toArray();
    for (const QJsonValue& element : objectReports) {
        // Saturates at the exact range, so the percentage below cannot overflow.
        const qint64 part = wholeNumber(element.toObject().value("transferredSize"));
        partiallyTransferredSize = std::min(MAX_WHOLE, partiallyTransferredSize + part);
    }
}

Job::ProgressReport Job::progressReport() const
{
    ProgressReport report;
    report.total = total;
    report.totalSize = totalSize;
    report.transferred = transferred;
    report.remaining = remaining;
    report.status = status;
    report.targetPath = strTargetPath;
    report.jobId = jobId;
    // A job without any size keeps 0 percent and avoids a division by zero. With 100 skipped, 200
    // transferred, 50 partly transferred and a totalSize of 1000, the result is 35; the division
    // drops the fraction. The three sizes are each at most 2^53, so their sum times 100 is about
    // 2.7e18 and fits qint64.
    if (totalSize != 0)
        report.percent = (skippedSize + transferredSize + partiallyTransferredSize) * 100 / totalSize;
    return report;
}

QString Job::getDebugString() const
{
    // The two-argument form fills both texts in one pass, so a "%2" inside jobId is not taken for
    // the place of the status.
    return QStringLiteral(
               "id:%1 status:%2 remaining:%3 skipped:%4 transferred:%5 remainingSize:%6 skippedSize:%7 "
               "transferredSize:%8 partiallyTransferredSize: %9")
        .arg(jobId, status)
        .arg(remaining)
        .arg(skipped)
        .arg(transferred)
        .arg(remainingSize)
        .arg(skippedSize)
        .arg(transferredSize)
        .arg(partiallyTransferredSize);
}

QString Job::getDebugStringExtended() const
{
    // Prints the sums computed anew beside the stored totals; they differ when a public counter
    // was changed after the last read.
    return QStringLiteral("r+s+t: %1 total:%2 rs+ss+ts:%3 totalSize:%4")
        .arg(remaining + skipped + transferred)
        .arg(total)
        .arg(remainingSize + skippedSize + transferredSize)
        .arg(totalSize);
}

} // namespace Rest
