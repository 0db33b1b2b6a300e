#include "WebHandlerItem.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QUrl>

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "Partner.h"
#include "Settings.h"

namespace {

// A progress line is a few hundred bytes; more without a line feed is no line of the child's.
constexpr int MAX_LINE = 64 * 1024;
// An error text longer than this is cut: it has to fit in one row.
constexpr int MAX_ERROR_TEXT = 400;
// Sizes beyond this are no file's.
constexpr double MAX_SIZE = 9.0e18;
// User names and passwords longer than this are nobody's.
constexpr int MAX_CREDENTIAL = 1024;

QString& programFolderOverride()
{
    static QString folder;
    return folder;
}

// One word of the slave-mode line, quoted for the daemon's splitter, which reads a backslash
// before a backslash or a double quote as an escape.
QByteArray slaveWord(QString word)
{
    word.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    word.replace(QLatin1String("\""), QLatin1String("\\\""));
    return '"' + word.toUtf8() + '"';
}

bool isSingleLine(const QString& text)
{
    return !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')) && !text.contains(QChar(0));
}

// Control characters of a hostile text become blanks, and the text is cut to fit a row.
QString shownText(QString text)
{
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return text.left(MAX_ERROR_TEXT).trimmed();
}

// A number of the child's, or 0 when it is none or out of range.
double checkedNumber(const QJsonValue& value, double limit)
{
    const double number = value.toDouble(0);
    if (!std::isfinite(number) || number < 0 || number > limit)
        return 0;
    return number;
}

QLocale sizeLocale()
{
    const QString language = Settings::readLanguage();
    return language == QLatin1String("default") ? QLocale::system() : QLocale(language);
}

// The child with a prepared standard input: a pipe holding the slave-mode line before the child
// runs, so that the child finds its line however busy the GUI thread is.
class ChildProcess : public QProcess {
public:
    using QProcess::QProcess;
    ~ChildProcess() override { closeInput(); }

    // False when the pipe cannot be made or the line does not fit in it.
    bool prepareInput(const QByteArray& line)
    {
        closeInput();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        qint64 written = 0;
        while (written < line.size()) {
            const auto count = ::write(fds[1], line.constData() + written, size_t(line.size() - written));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            written += count;
        }
        ::close(fds[1]);
        inputFd = fds[0];
        return written == line.size();
    }

    void closeInput()
    {
        if (inputFd >= 0)
            ::close(inputFd);
        inputFd = -1;
    }

protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override
    {
        if (inputFd >= 0)
            ::dup2(inputFd, STDIN_FILENO);
    }

private:
    int inputFd = -1;
};

} // namespace

WebHandlerItem::WebHandlerItem(const CloudfsLink& checked)
    : objectName(checked.objectname), direction(checked.direction), isFolder(checked.isFolder()), link(checked),
      process(new ChildProcess(this))
{
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Only the progress lines are read; the rest of the child's talk must not fill a pipe.
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, &WebHandlerItem::readOutput);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &WebHandlerItem::processEnded);
    connect(process, &QProcess::errorOccurred, this, &WebHandlerItem::processError);
    connect(this, &WebHandlerItem::progressChanged, this, &WebHandlerItem::showChangedProgress);
}

// An item goes only with the application; a child still running then is killed, not waited for.
WebHandlerItem::~WebHandlerItem()
{
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
}

void WebHandlerItem::setProgramFolder(const QString& folder)
{
    programFolderOverride() = folder;
}

QString WebHandlerItem::configuredBackend()
{
    const QString backend = Settings::read(QStringLiteral("qvBackend")).toLower();
    if (backend == QLatin1String("qa") || backend == QLatin1String("stg") || backend == QLatin1String("dev"))
        return backend.toUpper();
    return QString();
}

std::optional<QByteArray> WebHandlerItem::standardInputLine(const QString& user, const QString& pass,
                                                            const QString& linkText)
{
    if (!isSingleLine(user) || !isSingleLine(pass) || !isSingleLine(linkText) || user.size() > MAX_CREDENTIAL ||
        pass.size() > MAX_CREDENTIAL)
        return std::nullopt;
    QByteArray line;
    if (!user.isEmpty() && !pass.isEmpty())
        line = slaveWord(QStringLiteral("Username=") + user) + ' ' + slaveWord(QStringLiteral("Password=") + pass) + ' ';
    return line + slaveWord(QStringLiteral("CloudfsLink=") + linkText) + '\n';
}

QString WebHandlerItem::findProgram() const
{
    if (!Partner::isSafeName(Partner::applicationName) || Partner::applicationName.isEmpty())
        return QString();
    const QString name = Partner::applicationName + QStringLiteral("-Core");
    const QString folder =
        programFolderOverride().isEmpty() ? QCoreApplication::applicationDirPath() : programFolderOverride();
    for (const QString& candidate : {folder + QLatin1Char('/') + name, folder + QStringLiteral("/core/") + name}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
        qInfo() << candidate << " does not exists";
    }
    return QString();
}

QStringList WebHandlerItem::arguments(const QString& path) const
{
    // Options come before the first run argument: the daemon's option scan stops there.
    QStringList words{QStringLiteral("-s"), QStringLiteral("AppRoot=") + Settings::getSettingsPath(),
                      QStringLiteral("ApiKeyAlias=") + Partner::applicationName};
    const QString extra = Settings::read(QStringLiteral("qvCoreParams"));
    if (!extra.isEmpty())
        words << QProcess::splitCommand(extra);
    // "-" takes the link from the standard-input line.
    words << QStringLiteral("cli") << QStringLiteral("cloudfs") << QStringLiteral("-") << path;
    return words;
}

void WebHandlerItem::initializingState()
{
    progress = 0;
    progressText = QObject::tr("Initializing");
    if (direction != CloudfsLink::DOWNLOAD)
        objectName = QFileInfo(localPath).fileName();
    active = true;
    Q_EMIT stateChanged();
}

void WebHandlerItem::startCore(const QString& path)
{
    qDebug() << "startCore" << "LOCAL PATH" << path;
    localPath = path;
    // A folder is downloaded into a subfolder of its own name inside the chosen folder.
    if (isFolder && direction == CloudfsLink::DOWNLOAD)
        localPath += QLatin1Char('/') + objectName;
    summaryLinesOnly = direction == CloudfsLink::DOWNLOAD ? isFolder : QFileInfo(localPath).isDir();

    const QString program = findProgram();
    if (program.isEmpty()) {
        qWarning() << "WH: no" << Partner::applicationName + QStringLiteral("-Core") << "beside the application";
        return fail(QString());
    }
    const bool withCredentials = !username.isEmpty() && !password.isEmpty();
    const auto line = standardInputLine(username, password, link.childLink(configuredBackend()));
    // The child has it from here on; the row keeps no password.
    password.clear();
    if (!line) {
        qWarning() << "WH: the user name or password holds a line break";
        return fail(QObject::tr("The user name or password cannot be used."));
    }
    auto* child = static_cast<ChildProcess*>(process);
    if (!child->prepareInput(*line)) {
        qWarning() << "WH: cannot prepare the transfer's standard input";
        return fail(QString());
    }
    if (!link.backend.isEmpty() && link.backend.compare(configuredBackend(), Qt::CaseInsensitive) != 0)
        qInfo() << "WH: the link's backend is not the configured one and is ignored";
    const QString folder = QFileInfo(program).absolutePath();
    const QStringList words = arguments(localPath);
    qInfo() << "WH_starting_core:" << program << "cli cloudfs for" << link.describe()
            << (withCredentials ? "with" : "without") << "the account's credentials";
    qInfo() << "Working dir" << folder;
    process->setWorkingDirectory(folder);
    process->start(program, words, QIODevice::ReadOnly);
    child->closeInput();
}

void WebHandlerItem::readOutput()
{
    qDebug() << "WH: channelReadyRead()";
    partial += process->readAllStandardOutput();
    int start = 0;
    for (int end = partial.indexOf('\n'); end >= 0; end = partial.indexOf('\n', start)) {
        handleLine(partial.mid(start, end - start));
        start = end + 1;
    }
    partial.remove(0, start);
    if (partial.size() > MAX_LINE) {
        qWarning() << "WH: dropped" << partial.size() << "bytes without a line feed";
        partial.clear();
        treatPlainTextAsError(QString());
    }
}

void WebHandlerItem::handleLine(QByteArray raw)
{
    if (raw.size() > MAX_LINE) {
        qWarning() << "WH: dropped a line of" << raw.size() << "bytes";
        return;
    }
    const int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(raw, &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        Q_EMIT progressChanged(document.object());
        return;
    }
    const QString line = QString::fromUtf8(raw).trimmed();
    qDebug() << "WH: message is not JSON a object" << shownText(line);
    treatPlainTextAsError(line);
}

void WebHandlerItem::treatPlainTextAsError(const QString& line)
{
    if (line.startsWith(QLatin1String("Authentication failed")))
        errorText = shownText(line);
}

void WebHandlerItem::showChangedProgress(const QJsonObject& obj)
{
    // A row that has its outcome keeps it: later lines of a hostile child change nothing.
    if (failed || canceled)
        return;
    if (obj.contains(QLatin1String("result"))) {
        const QString result = obj.value(QLatin1String("result")).toString().toLower();
        qDebug() << "wh_item obj.contains result" << shownText(result);
        if (result == QLatin1String("success"))
            return finish();
        if (result == QLatin1String("error")) {
            errorText = shownText(obj.value(QLatin1String("errorMessage")).toString());
            progressText = errorText.isEmpty() ? QObject::tr("Transfer failed") : errorText;
            Q_EMIT stateChanged();
            return;
        }
    }
    if (finished || !errorText.isEmpty())
        return;
    // A folder's own files report too; only the lines over the whole transfer move its row.
    if (summaryLinesOnly && obj.value(QLatin1String("isFile")).toBool(false))
        return;
    progress = checkedNumber(obj.value(QLatin1String("progress")), 100) / 100;
    const QString state = obj.value(QLatin1String("state")).toString();
    qDebug() << "wh_item state: " << shownText(state) << "and progress: " << progress;
    if (state == QLatin1String("downloading"))
        progressText = QObject::tr("Downloading") + QLatin1Char(' ') + getSizeString(obj);
    else if (state == QLatin1String("uploading"))
        progressText = QObject::tr("Uploading") + QLatin1Char(' ') + getSizeString(obj);
    else if (state == QLatin1String("downloaded") || state == QLatin1String("uploaded"))
        finish();
}

void WebHandlerItem::finish()
{
    if (!errorText.isEmpty())
        return;
    finished = true;
    progress = 1.0;
    progressText = QObject::tr("Finished");
    Q_EMIT stateChanged();
}

QString WebHandlerItem::getSizeString(const QJsonObject& obj)
{
    const QString details = obj.value(QLatin1String("details")).toString().left(MAX_ERROR_TEXT);
    if (details.isEmpty())
        return QString();
    const QStringList words = details.split(QLatin1Char(' '));
    // Without a second word there are no bytes to read.
    if (words.size() < 2)
        return shownText(words.first());
    QString doneText = words.at(1).section(QLatin1Char('/'), 0, 0);
    doneText.remove(QLatin1Char('B'));
    bool ok = false;
    qint64 done = doneText.toLongLong(&ok, 10);
    if (!ok || done < 0)
        done = 0;
    QString seconds = words.last();
    seconds.remove(QLatin1Char('s'));
    const auto total = qint64(checkedNumber(obj.value(QLatin1String("size")), MAX_SIZE));
    const QLocale locale = sizeLocale();
    return shownText(words.first()) + QLatin1Char(' ') +
           locale.formattedDataSize(done, 2, QLocale::DataSizeTraditionalFormat) + QLatin1Char('/') +
           locale.formattedDataSize(total, 2, QLocale::DataSizeTraditionalFormat) + QStringLiteral(" - ") +
           getEtaString(seconds);
}

QString WebHandlerItem::getEtaString(const QString& seconds)
{
    bool ok = false;
    const qint64 n = seconds.toLongLong(&ok, 10);
    if (!ok || n < 0)
        return QString();
    const qint64 minutes = (n / 60) % 60;
    QString text;
    if (n >= 3600)
        text = QStringLiteral("%1h %2m ").arg(n / 3600).arg(minutes);
    else if (minutes > 0)
        text = QStringLiteral("%1m ").arg(minutes);
    return text + QStringLiteral("%1s").arg(n % 60);
}

void WebHandlerItem::cancelTransfer()
{
    if (!active)
        return;
    canceled = true;
    process->kill();
    progressText = QObject::tr("Canceled");
    active = false;
    Q_EMIT stateChanged();
}

void WebHandlerItem::openContainingFolder()
{
    if (process->state() != QProcess::NotRunning || localPath.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(localPath));
}

void WebHandlerItem::processError(QProcess::ProcessError error)
{
    // The other errors come with the child's end.
    if (error != QProcess::FailedToStart)
        return;
    qWarning() << "WH: the transfer program did not start:" << process->errorString();
    fail(QString());
}

void WebHandlerItem::processEnded(int exitCode, QProcess::ExitStatus status)
{
    // What the child wrote last counts, a last line without a line feed too.
    readOutput();
    if (!partial.isEmpty()) {
        handleLine(partial);
        partial.clear();
    }
    qDebug() << "WH: process exited with code" << exitCode << (status == QProcess::CrashExit ? "(crashed)" : "");
    if (canceled)
        return;
    if (status != QProcess::NormalExit || exitCode != 0 || !finished)
        return fail(errorText);
    active = false;
    Q_EMIT stateChanged();
}

void WebHandlerItem::fail(const QString& why)
{
    failed = true;
    finished = false;
    active = false;
    errorText = why;
    progressText = why.isEmpty() ? QObject::tr("Transfer failed") : why;
    Q_EMIT stateChanged();
}

#include "moc_WebHandlerItem.cpp"
