#include "core/LogSubmission.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/signals2.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AmazonS3Client.h"
#include "core/CoreSettings.h"
#include "core/DiagnosticsArchive.h"
#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/Redact.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

namespace fs = boost::filesystem;

constexpr int LOG_UPLOAD_RETRIES = 2;
constexpr int LOG_UPLOAD_CONNECT_WAIT = 600;
// Entries waiting for a submission; beyond this (a device that never registers, a service that
// never answers) new records are counted instead of kept.
constexpr std::size_t LOG_ENTRIES_QUEUED_MAX = 10000;
// A log file that cannot be copied is read into memory instead, up to this size.
constexpr std::size_t LOG_FILE_IN_MEMORY_MAX = 64u << 20;

// Every text of the document through the redaction helper; members named like secrets masked.
void redactDocument(nlohmann::json& document)
{
    if (document.is_string()) {
        document = redact::text(document.get_ref<const std::string&>());
        return;
    }
    if (document.is_array()) {
        for (auto& element : document)
            redactDocument(element);
        return;
    }
    if (!document.is_object())
        return;
    for (auto& [key, value] : document.items()) {
        if (redact::isSecretKey(key) && !value.is_null())
            value = redact::MASK;
        else
            redactDocument(value);
    }
}

nlohmann::json onlineLogEntry(const LogEntry& entry)
{
    const auto& location = entry.sourceLocation();
    nlohmann::json extra = {{"fileName", location.file_name() ? location.file_name() : ""},
                            {"line", location.line()},
                            {"functionName", location.function_name()
                                                 ? util::functionNameFromContract(location.function_name())
                                                 : ""}};
    if (entry.extraFiller())
        entry.extraFiller()(extra);
    redactDocument(extra);
    return {{"timeStamp", util::toIsoString(util::nowUTC())},
            {"level", int(entry.logLevel())},
            {"message", redact::text(entry.message())},
            {"extra", std::move(extra)}};
}

// The entries collected from the log signal. The slot (any thread) posts to the loop; only the
// submitting thread runs the loop, so only that thread touches the batch.
struct OnlineLogQueue {
    boost::asio::io_context loop;
    nlohmann::json batch = nlohmann::json::array();
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> dropped{0};

    void collect(const LogEntry& entry)
    {
        if (entry.logLevel() < logs::FATAL)
            return;
        if (queued >= LOG_ENTRIES_QUEUED_MAX) {
            ++dropped;
            return;
        }
        try {
            ++queued;
            boost::asio::post(loop, [this, item = onlineLogEntry(entry)]() mutable {
                --queued;
                batch.push_back(std::move(item));
            });
        } catch (...) {
            // A record that cannot be turned into an entry is left out; logging here would recurse.
            --queued;
        }
    }

    // Everything collected since the last call, in order.
    nlohmann::json take()
    {
        batch = nlohmann::json::array();
        loop.restart();
        loop.run();
        return std::exchange(batch, nlohmann::json::array());
    }
};

// "<pid>-<n>.ucache": a daemon that starts on the same temporary folder removes it only once this
// process is gone. The number is drawn, so that it never meets a part buffer's counter.
fs::path uniqueBeside(const fs::path& folder)
{
    std::random_device random;
    const std::uint64_t drawn = (std::uint64_t(random()) << 32 | random()) % 10'000'000'000'000'000'000ULL;
    return folder / fmt::format("{}-{}.ucache", ::getpid(), drawn);
}

// A file of this process's own that is removed when it goes out of scope.
struct ScratchFile {
    fs::path path;
    ~ScratchFile() { util::remove(path); }
};

// Adds one log file, redacted, to the archive under its own file name.
void addLogFile(const fs::path& archive, const fs::path& file)
{
    boost::system::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error)))
        QV_THROW(std::runtime_error("File not found"));
    const std::string name = file.filename().string();
    const ScratchFile copy{uniqueBeside(archive.parent_path())};
    try {
        diagnostics::writeRedactedCopy(file, copy.path);
    } catch (const std::exception& e) {
        QV_TRACE("Copy of log file {} failed: {}", file.string(), e.what());
        std::string content;
        diagnostics::writeRedacted(file, [&content](std::string_view bytes) {
            if (content.size() + bytes.size() > LOG_FILE_IN_MEMORY_MAX)
                QV_THROW(std::runtime_error("too large to read into memory"));
            content.append(bytes);
        });
        diagnostics::addBytesToZip(archive, std::move(content), name);
        return;
    }
    diagnostics::addFileToZip(archive, copy.path, name);
}

// The archive's own scratch files never join it, even when the log folder holds the temporary one.
bool isArchiveScratch(const fs::path& archive, const fs::path& file)
{
    return file.extension() == ".ucache" && file.parent_path() == archive.parent_path();
}

void addLogFiles(const fs::path& archive)
{
    const auto& settings = svc<SettingsManager>();
    const fs::path logDir = settings->getLogDir(false);
    const auto add = [&archive](const fs::path& file) {
        if (isArchiveScratch(archive, file))
            return;
        try {
            addLogFile(archive, file);
        } catch (const std::exception& e) {
            QV_INFO("Add file {} to log archive failed: {}", file.string(), e.what());
        }
    };
    boost::system::error_code error;
    if (settings->getBool("RichUI", false)) {
        for (fs::recursive_directory_iterator it(logDir, error), end; !error && it != end;
             it.increment(error))
            add(it->path());
        return;
    }
    const std::string applicationName = settings->getApplicationName();
    for (fs::directory_iterator it(logDir, error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code statusError;
        if (fs::is_regular_file(fs::symlink_status(it->path(), statusError)) &&
            it->path().string().find(applicationName) != std::string::npos)
            add(it->path());
    }
}

bool isHttpsUrl(const std::string& url)
{
    return url.rfind("https://", 0) == 0 && url.size() > 8;
}

void uploadArchive(const fs::path& archive, const std::string& url)
{
    for (int retry = 0;; ++retry) {
        try {
            amazons3client::putFilePresignedUrl(std::filesystem::path(archive.native()), url, "application/zip");
            QV_INFO("Log files uploaded");
            return;
        } catch (const std::exception& e) {
            if (retry >= LOG_UPLOAD_RETRIES) {
                QV_ERROR("Uploading log files failed due {}", e.what());
                return;
            }
            QV_ERROR("Uploading log files failed due {}. Timed try S3 connect up to {}sec", e.what(),
                     LOG_UPLOAD_CONNECT_WAIT);
        }
        http::Client::testConnection(url);
        QV_TRACE("S3 connected");
    }
}

} // namespace

struct LogSubmission::Impl {
    std::mutex archiveMutex;
    std::weak_ptr<const Path> archive;
    // Guards the connection and the runs of the queue's loop; never held across the network.
    std::mutex collectionMutex;
    std::shared_ptr<OnlineLogQueue> queue = std::make_shared<OnlineLogQueue>();
    boost::signals2::connection connection;

    ~Impl() { connection.disconnect(); }
};

LogSubmission::LogSubmission()
{
    configureLogsCollecting();
}

LogSubmission::~LogSubmission() = default;

std::shared_ptr<const LogSubmission::Path> LogSubmission::prepareDiagnostics()
{
    std::lock_guard lock(m_impl->archiveMutex);
    if (auto live = m_impl->archive.lock())
        return live;
    const fs::path folder = svc<SettingsManager>()->getTmpDir(true);
    std::shared_ptr<const Path> archive(new Path(uniqueBeside(folder)), [](const Path* path) {
        util::remove(*path);
        delete path;
    });
    m_impl->archive = archive;
    addLogFiles(*archive);
    return archive;
}

void LogSubmission::submitLogs()
{
    try {
        const nlohmann::json reply = rest::postLogInformation();
        const auto found = reply.is_object() ? reply.find("zipUrl") : reply.end();
        const std::string url = found != reply.end() && found->is_string() ? found->get<std::string>() : "";
        if (url.empty()) {
            QV_WARNING("Log files archive submit URL is empty");
            return;
        }
        // The logs hold the device's paths and names: they travel encrypted or not at all.
        if (!isHttpsUrl(url)) {
            QV_WARNING("Log files archive submit URL is not https; nothing uploaded");
            return;
        }
        const auto archive = prepareDiagnostics();
        QV_INFO("Uploading log files ...");
        uploadArchive(*archive, url);
    } catch (const std::exception& e) {
        QV_ERROR("Uploading log files failed due {}", e.what());
    }
}

void LogSubmission::submitLogEntiries(std::int64_t deviceId)
{
    nlohmann::json batch;
    {
        std::lock_guard lock(m_impl->collectionMutex);
        if (m_impl->connection.connected() && deviceId != 0)
            batch = m_impl->queue->take();
    }
    if (batch.is_array() && !batch.empty()) {
        try {
            rest::postDevicesLogentries(batch);
        } catch (const std::exception&) {
            QV_TRACE("Submit log entries failed");
        }
        if (const auto dropped = m_impl->queue->dropped.exchange(0); dropped > 0)
            QV_WARNING("{} log records were not collected for the service: too many were waiting", dropped);
    }
    configureLogsCollecting();
}

void LogSubmission::configureLogsCollecting()
{
    std::lock_guard lock(m_impl->collectionMutex);
    if (!confOnlineLog.getBool()) {
        m_impl->connection.disconnect();
        return;
    }
    if (m_impl->connection.connected())
        return;
    OnlineLogQueue* queue = m_impl->queue.get();
    logs::LogSignal::slot_type slot([queue](const LogEntry& entry) { queue->collect(entry); });
    m_impl->connection = logs::addDefaultLog.connect(slot.track_foreign(m_impl->queue));
}

} // namespace qv
