// The content passes of one downloaded file: how to fetch it, the fetch into the first cache file,
// and the pass that decrypts, verifies and decompresses it into the second.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/core/ref.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/AccountInfo.h"
#include "core/AmazonS3Client.h"
#include "core/ClientInfo.h"
#include "core/DownloaderImpl.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "http/Message.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/FileUtil.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv {

namespace {

constexpr int PAYLOAD_TRIES = 10;
constexpr std::size_t PAYLOAD_STEP = 16384;

std::atomic<std::uint64_t> payloadCacheCounter{0};

// The reader end of the decode pass: every read that brings bytes checks for an interruption,
// shows the job how far the pass is and tells the watchdog that the thread is alive.
class PayloadPassProgress {
public:
    using char_type = char;
    struct category : boost::iostreams::input_filter_tag, boost::iostreams::multichar_tag {};

    PayloadPassProgress(Downloader::Impl& downloader, const char* status) : m_downloader(downloader), m_status(status)
    {
    }

    template <typename Source> std::streamsize read(Source& source, char* buffer, std::streamsize n)
    {
        const std::streamsize got = boost::iostreams::read(source, buffer, n);
        if (got <= 0)
            return got;
        m_downloader.checkInterrupt();
        m_done += std::uint64_t(got);
        const QFSObject& object = *m_downloader.current;
        if (m_downloader.job)
            m_downloader.job->setActiveObject(object.getLocalPath(), object.getTrunkPath(), m_status, m_done,
                                              object.getSize());
        svc<WatchDog>()->updateThread("Downloader decode pass");
        return got;
    }

private:
    Downloader::Impl& m_downloader;
    const char* m_status;
    std::uint64_t m_done = 0;
};

// The first cache file, read through the descriptor it was created with.
struct PayloadCacheSource {
    using char_type = char;
    using category = boost::iostreams::source_tag;

    std::streamsize read(char* buffer, std::streamsize n)
    {
        for (;;) {
            const auto got = ::read(fd, buffer, std::size_t(n));
            if (got > 0)
                return got;
            if (got == 0)
                return -1;
            if (errno != EINTR)
                QV_THROW(std::runtime_error(fmt::format("Cache file read error: {}", std::strerror(errno))));
        }
    }

    int fd;
};

// The UserPhrase that encrypts the key of an object with a personal key, empty for the others.
std::string payloadUserPhrase(const rest::FileDownloadInfo& info, const std::string& personalKey)
{
    if (!info.isPersonalKey())
        return {};
    return AccountInfo::buildUserPhrase(info.isNeedPlainPassword() ? personalKey
                                                                   : svc<ClientInfo>()->getPasswordHash());
}

} // namespace

Downloader::Impl::Path Downloader::Impl::createCacheFile(const char* ending, util::FileDescriptor& file) const
{
    const Path dir = svc<SettingsManager>()->getTmpDir(true);
    for (;;) {
        const Path path =
            dir / fmt::format("obj{}.{}.{}{}", current->getId(), ::getpid(), ++payloadCacheCounter, ending);
        file = util::FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file)
            return path;
        if (errno != EEXIST)
            QV_THROW(jobError(fmt::format("Cannot create cache file {}: {}", path.string(), std::strerror(errno)),
                              logs::ERROR, QV_SOURCE_LOCATION));
    }
}

void Downloader::Impl::fillInfoResult()
{
    try {
        info = rest::getFileDownloadInfo(*current);
    } catch (const std::exception& e) {
        QV_THROW(jobError(rest::describeError(e), logs::ERROR, QV_SOURCE_LOCATION));
    }
    if (!info.frozen)
        return;
    fileEvent(QFSObject::downloadPreparation, "Pending from glacier storage");
    QV_THROW(GlacierPostpone("Glacier frozen file"));
}

void Downloader::Impl::getObjectPayload()
{
    // A form no content is stored in is refused before any byte comes, whatever its cipher.
    try {
        (void)info.getTokenSize();
    } catch (const std::exception& e) {
        QV_THROW(jobError(e.what(), logs::ERROR, QV_SOURCE_LOCATION));
    }
    std::string personalKey;
    if (info.isNeedPlainPassword()) {
        personalKey = svc<ClientInfo>()->getPersonalKey();
        if (personalKey.empty())
            QV_THROW(jobError("Personal key required for decryption", logs::ERROR, QV_SOURCE_LOCATION));
    }
    firstCache = createCacheFile(".dcache1", firstCacheFile);
    struct RemoveFirst {
        Path& path;
        util::FileDescriptor& file;
        ~RemoveFirst()
        {
            util::remove(path);
            path.clear();
            file = util::FileDescriptor(-1);
        }
    } removeFirst{firstCache, firstCacheFile};
    secondCache = createCacheFile(".dcache2", secondCacheFile);

    downloadPayloadREST();
    fileEvent(QFSObject::downloadPreparation, "");
    firstCacheSize = util::fileSize(firstCache);
    if (firstCacheSize == 0)
        QV_THROW(jobError("Download failed. File is empty", logs::ERROR, QV_SOURCE_LOCATION));
    // Bytes stored as they are, with no key to check them against, are taken as they came.
    if (info.isPlain() && !info.isCompressed() && info.decryptionKey.empty()) {
        try {
            util::fileMove(firstCache, secondCache);
            // The name now holds the fetched bytes, not the file created empty under it.
            secondCacheFile = util::FileDescriptor(::open(secondCache.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (!secondCacheFile)
                QV_THROW(std::runtime_error(fmt::format("{}: {}", secondCache.string(), std::strerror(errno))));
        } catch (const std::exception& e) {
            QV_THROW(jobError(fmt::format("File copy error: {}", e.what()), logs::INFO, QV_SOURCE_LOCATION));
        }
    } else {
        decodePayload(personalKey);
    }
    progress = 100;
}

void Downloader::Impl::decodePayload(const std::string& personalKey)
{
    crypto::Vstring key;
    try {
        const auto cipher = crypto::hashKeyCipher(info.cryptoMethod, svc<AccountInfo>()->getBasicPhrase(),
                                                  payloadUserPhrase(info, personalKey));
        crypto::Vstring encrypted;
        encrypted.assign(info.decryptionKey.begin(), info.decryptionKey.end());
        key = crypto::decryptHashKey(encrypted, cipher);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        QV_THROW(jobError(text.rfind("Empty", 0) == 0 ? "Empty or null strPassX|strPassB " : text, logs::ERROR,
                          QV_SOURCE_LOCATION));
    }

    try {
        crypto::HashFilter hash(crypto::MD5);
        // Every link gets a buffer of a full step: the library's default for a filter is 128 bytes,
        // which would run the progress reader's checks and reports for every few bytes.
        constexpr auto step = std::streamsize(PAYLOAD_STEP);
        boost::iostreams::filtering_istream in;
        in.push(PayloadPassProgress(*this, ObjectStatus::postProcessing), step);
        if (info.isCompressed())
            in.push(crypto::LzmaAloneDecompressor(crypto::LZMA_BUFFER_SIZE), step);
        in.push(boost::ref(hash), step);
        if (!info.isPlain())
            in.push(crypto::CryptoFilter(crypto::objectCipherProps(false, info.cryptoMethod, key),
                                         std::size_t(info.getTokenSize())));
        // The fetch wrote the first cache file by name; the descriptor opened at its creation
        // still stands at its start.
        in.push(PayloadCacheSource{firstCacheFile.get()}, step);
        // Only now, with the chain complete: a filter's failure then reaches us as itself.
        in.exceptions(std::ios::badbit);

        const int out = secondCacheFile.get();
        std::vector<char> buffer(PAYLOAD_STEP);
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            util::writeAll(out, std::string_view(buffer.data(), std::size_t(in.gcount())));
        }
        if (hash.digest() != key)
            QV_THROW(std::runtime_error("CRC does not match"));
        if (!batchPrint.empty())
            batchPrint(nlohmann::json::array({"MD5", key.toHexString()}));
    } catch (const std::exception& e) {
        QV_THROW(jobError(fmt::format("File decryption break due: {}", e.what()), logs::INFO, QV_SOURCE_LOCATION));
    }
}

void Downloader::Impl::downloadPayloadREST()
{
    const auto progressFunction = [this](std::uint64_t total, std::uint64_t done, bool sending) {
        progressCallback(total, done, sending);
    };
    http::BackoffDelayObject backoff;
    for (int attempt = 0; attempt < PAYLOAD_TRIES; ++attempt) {
        backoff.wait();
        try {
            http::Client::getFile(firstCache.string(), info.url, progressFunction);
            return;
        } catch (const http::BreakExecution& e) {
            log(logs::TRACE, fmt::format("Download interrupted {} : {}", current->getTrunkPath().string(), e.what()),
                QV_SOURCE_LOCATION);
            QV_THROW(jobError("User stopped job", logs::INFO, QV_SOURCE_LOCATION));
        } catch (const http::HttpError& e) {
            const amazons3client::S3Error s3(e.reply(), "GET Object");
            const int status = int(e.reply().status);
            if (status >= 400 && status <= 499)
                QV_THROW(jobError(fmt::format("Metadata error while access to s3 object: {} {}", s3.s3code(),
                                              s3.s3message()),
                                  logs::ERROR, QV_SOURCE_LOCATION));
            log(logs::TRACE, fmt::format("Recovering S3 download error: {} {}", s3.s3code(), s3.s3message()),
                QV_SOURCE_LOCATION);
        } catch (const std::exception& e) {
            log(logs::TRACE, fmt::format("Recovering S3 download error: {}", e.what()), QV_SOURCE_LOCATION);
        }
    }
    QV_THROW(jobError("S3 Connection error", logs::INFO, QV_SOURCE_LOCATION));
}

} // namespace qv
