/*
 * Takes the bytes of one object through write(), cuts them into parts held in memory or in a
 * private file, and sends them to S3. A multipart upload needs init(), or reInit() to resume,
 * before the first write; close() then sends the remainder and completes it. A resumed stream is
 * given again from its start, and the bytes of stored parts are compared by MD5 instead of being
 * sent. A failed write marks the sink broken, after which close() only cleans up. The free
 * functions sign requests with signature 2 and put a whole file to a presigned URL.
 */
#include "core/AmazonS3Client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <boost/assert.hpp>
#include <boost/exception/current_exception_cast.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/exception/info.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AmazonS3ClientImpl.h"
#include "core/Log.h"
#include "core/QFSObject.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"
#include "utils/Time.h"

namespace qv::amazons3client {

namespace {

// Tells apart the buffer files of one process; atomic because sinks on different worker threads
// draw from it.
std::atomic<std::uint64_t> partBufferCounter{0};

// The HTTP date of signature 2, in English whatever the process's locale.
std::string s3DateText(std::time_t when)
{
    // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order is fixed: time 0
    // gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    // The reentrant form, since several workers may sign at the same time and gmtime() shares one
    // static result.
    gmtime_r(&when, &parts);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[std::size_t(parts.tm_wday)], parts.tm_mday,
                       months[std::size_t(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                       parts.tm_sec);
}

// Longer codes and messages of a storage error are cut: they end up in log lines.
constexpr std::size_t S3_ERROR_TEXT_MAX = 512;

// The text as one short log-safe line: control characters become blanks.
std::string s3LogSafe(std::string text)
{
    if (text.size() > S3_ERROR_TEXT_MAX)
        text.resize(S3_ERROR_TEXT_MAX);
    // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from counting as negative
    // where char is signed and so becoming blanks.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

std::string s3ErrorXml(const std::string& body, const char* name)
{
    return s3LogSafe(s3::xmlText(body, name));
}

// A code that comes without a message is left out of the text, but the exception still gives it
// through s3code().
std::string s3ReplyWhat(const http::reply& reply, const std::string& context, const std::string& code,
                        const std::string& message)
{
    std::string what = context;
    if (reply.status != http::reply::ok)
        what += fmt::format(". HTTP status {}", int(reply.status));
    if (!message.empty())
        what += fmt::format(". ({}) {}", code, message);
    return what;
}

// Empty when the result is no object, or when the name is absent or holds something other than a
// string, so a malformed SDK result still yields an S3Error.
std::string jsonText(const nlohmann::json& result, const char* name)
{
    const auto found = result.is_object() ? result.find(name) : result.end();
    return found != result.end() && found->is_string() ? s3LogSafe(found->get<std::string>()) : std::string();
}

} // namespace

// ---- S3Error

S3Error::S3Error(const http::reply& reply, const std::string& context)
    : http::HttpError(reply, s3ReplyWhat(reply, context, s3ErrorXml(reply.content, "Code"),
                                         s3ErrorXml(reply.content, "Message"))),
      m_code(s3ErrorXml(reply.content, "Code")), m_message(s3ErrorXml(reply.content, "Message"))
{
}

// An SDK result brings no http::reply, so the base class gets a default one; only the code and
// message describe the failure.
S3Error::S3Error(const nlohmann::json& result, const std::string& context)
    : http::HttpError(http::reply(), fmt::format("{}: ({}) {}", context, jsonText(result, "ExceptionName"),
                                                 jsonText(result, "ExceptionMessage"))),
      m_code(jsonText(result, "ExceptionName")), m_message(jsonText(result, "ExceptionMessage"))
{
}

void putFilePresignedUrl(const std::filesystem::path& localPath, const std::string& url, const std::string& contentType)
{
    const auto reply = http::Client::putFile(localPath, url, contentType, {});
    // A final status of 307 throws just as 403 does, while 204 passes.
    if (int(reply.status) > 299)
        QV_THROW(S3Error(reply, "S3 presigned URL upload"));
}

// ---- Signature 2

void signRequest(http::request& request, const std::string& method, const std::string& resource,
                 const std::string& accessKeyId, const std::string& secretAccessKey, const std::string& sessionToken)
{
    // Made once and used twice: the signed date and the Date header must be the same text, or the
    // store computes another signature.
    const std::string date = s3DateText(util::nowRealUTC());
    // The two empty lines stand for Content-MD5 and Content-Type, so the signature holds only for
    // a request sent without those headers.
    std::string toSign = method + "\n\n\n" + date + "\n";
    // Signature 2 wants the x-amz- headers between the date and the resource, with lowercase
    // names, one per line.
    if (!sessionToken.empty())
        toSign += "x-amz-security-token:" + sessionToken + "\n";
    toSign += resource;
    const auto signature =
        crypto::HashInterface::hmac(crypto::SHA1, crypto::Vstring(toSign), crypto::Vstring(secretAccessKey));
    request.insertOrUpdateHeader({http::headers::DATE, date});
    request.insertOrUpdateHeader(
        {http::headers::AUTHORIZATION, "AWS " + accessKeyId + ":" + crypto::base64(signature)});
    if (!sessionToken.empty())
        request.insertOrUpdateHeader({"x-amz-security-token", sessionToken});
}

bool isSafeUploadId(const std::string& uploadId)
{
    if (uploadId.empty() || uploadId.size() > 1024)
        return false;
    // These are the characters a URL query takes unescaped; an id with "&", "/" or "%" is refused.
    // The cast is needed because isalnum() is undefined for negative values.
    return std::all_of(uploadId.begin(), uploadId.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
    });
}

// ---- The part buffer

PartBuffer::~PartBuffer()
{
    remove();
}

// Empties the buffer for a part of at most `limit` bytes. Small parts stay in memory; a larger
// limit uses one file, created at the first such part and reused for the later ones.
void PartBuffer::startPart(std::uint64_t limit)
{
    m_memory.clear();
    m_inMemory = limit <= MEMORY_PART_LIMIT;
    if (m_inMemory) {
        // Reserving the full part at once spares append() the reallocations and copies of a
        // growing vector.
        m_memory.reserve(std::size_t(limit));
        return;
    }
    if (m_fd) {
        // Both calls are needed: append() writes at the file position, so after a truncation alone
        // the next part would begin behind a hole as long as the previous one.
        if (::ftruncate(m_fd->get(), 0) != 0 || ::lseek(m_fd->get(), 0, SEEK_SET) != 0)
            QV_THROW(std::system_error(errno, std::generic_category(), "Empty part buffer " + m_path));
        return;
    }
    // Two processes may share the temporary folder: the name carries the process id, and an
    // existing file (or link) of that name is never reused.
    const auto dir = svc<SettingsManager>()->getTmpDir(true);
    const auto name = fmt::format("{}-{}.ucache", ::getpid(), partBufferCounter.fetch_add(1));
    const std::string path = (dir / name).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        QV_THROW(std::system_error(errno, std::generic_category(), "Create part buffer " + path));
    // Set only after the open succeeded, so remove() cannot unlink a file that another process
    // made under this name.
    m_path = path;
    m_fd.emplace(fd);
}

void PartBuffer::append(const char* data, std::size_t size)
{
    if (m_inMemory) {
        m_memory.insert(m_memory.end(), data, data + size);
        return;
    }
    // write() may take fewer bytes than asked, or be interrupted by a signal before taking any;
    // the loop goes on from where it stopped.
    while (size > 0) {
        const ssize_t written = ::write(m_fd->get(), data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            QV_THROW(std::system_error(errno, std::generic_category(), "Write part buffer " + m_path));
        data += written;
        size -= std::size_t(written);
    }
}

// Returns how many bytes were copied, 0 at or past the end. With 10 bytes held, offset 8 and size
// 4 give 2.
std::size_t PartBuffer::read(std::uint64_t offset, char* buffer, std::size_t size) const
{
    if (m_inMemory) {
        if (offset >= m_memory.size())
            return 0;
        const std::size_t got = std::min(size, m_memory.size() - std::size_t(offset));
        std::memcpy(buffer, m_memory.data() + offset, got);
        return got;
    }
    while (true) {
        // pread() leaves the file position alone, so reading a part, even repeatedly, does not
        // move the place where append() writes.
        const ssize_t got = ::pread(m_fd->get(), buffer, size, off_t(offset));
        if (got >= 0)
            return std::size_t(got);
        if (errno != EINTR)
            QV_THROW(std::system_error(errno, std::generic_category(), "Read part buffer " + m_path));
    }
}

// May be called again at no harm, as happens when close() has run and the destructor follows.
void PartBuffer::remove()
{
    m_inMemory = false;
    // The swap gives the memory back; clear() would keep the capacity of a whole part.
    std::vector<char>().swap(m_memory);
    if (!m_fd)
        return;
    m_fd.reset();
    ::unlink(m_path.c_str());
    m_path.clear();
}

// ---- The sink

MultipartSink::Impl::Impl(MultipartSink& sink, const std::string& bucketName, const std::string& objectKey,
                          const std::string& keyId, const std::string& secret, std::uint64_t total,
                          const QFSObject& object)
    : owner(sink), bucket(bucketName), key(objectKey), accessKeyId(keyId), secretAccessKey(secret),
      encodedKey(http::urlEncode(objectKey)), baseUrl(s3::objectUrl(bucketName, encodedKey)),
      objectName(object.getLocalPath().empty() ? object.getTrunkPath().generic_string()
                                                : object.getLocalPath().string()),
      totalSize(total), useSdk(AwsSdkAdaptor::init() && !MultipartSink::isAwsSdkPaused())
{
}

MultipartSink::MultipartSink(const std::string& bucket, const std::string& key, const std::string& accessKeyId,
                             const std::string& secretAccessKey, std::uint64_t totalSize, const QFSObject& object)
    : m_impl(*this, bucket, key, accessKeyId, secretAccessKey, totalSize, object)
{
}

MultipartSink::~MultipartSink() = default;

MultipartSink& MultipartSink::amazonAccessKey(const std::string& accessKeyId)
{
    m_impl->accessKeyId = accessKeyId;
    m_impl->adaptor.reset();
    return *this;
}

MultipartSink& MultipartSink::amazonSecretAccessKey(const std::string& secretAccessKey)
{
    m_impl->secretAccessKey = secretAccessKey;
    m_impl->adaptor.reset();
    return *this;
}

MultipartSink& MultipartSink::amazonSecureToken(const std::string& sessionToken)
{
    m_impl->sessionToken = sessionToken;
    m_impl->adaptor.reset();
    return *this;
}

MultipartSink& MultipartSink::chunkSize(std::uint64_t bytes)
{
    BOOST_ASSERT_MSG(bytes >= MIN_PART_SIZE,
                     fmt::format("Chunk size {} is less than minimum {}", bytes, MIN_PART_SIZE).c_str());
    // write(), reInit() and skip() all calculate with this size. It must not change once an upload
    // has begun, or the count of skipped bytes no longer matches the stored parts.
    m_impl->partSize = bytes;
    return *this;
}

MultipartSink& MultipartSink::multipart(bool value)
{
    // To be settled before the first write: it decides whether the limit in write() is the part
    // size or the whole stream, and whether close() completes an upload.
    m_impl->multipart = value;
    return *this;
}

bool MultipartSink::isMultipart() const
{
    return m_impl->multipart;
}

bool MultipartSink::usesAwsSdk() const
{
    return m_impl->useSdk;
}

MultipartSink& MultipartSink::stopCheck(std::function<void()> check)
{
    m_impl->stopCheck = std::move(check);
    return *this;
}

// Begins a new upload on a sink that has none yet; the counters start at zero, so nothing of the
// stream is skipped.
std::string MultipartSink::init()
{
    BOOST_ASSERT_MSG(m_impl->uploadId.empty(), "Already initiated");
    m_impl->uploadId = m_impl->initUpload();
    m_impl->partBytes = 0;
    m_impl->toSkip = 0;
    m_impl->uploadedSize = 0;
    return m_impl->uploadId;
}

void MultipartSink::reInit(const std::string& uploadId, std::uint64_t uploadedSize,
                           const std::vector<std::string>& eTags)
{
    BOOST_ASSERT_MSG(m_impl->uploadId.empty(), "Already initiated");
    // Checked before any state changes, so a refused id leaves the sink uninitiated.
    if (!isSafeUploadId(uploadId))
        QV_THROW(std::runtime_error("Invalid multi-part upload id"));
    // Parts of another size than this sink's would make it skip the wrong bytes.
    if (uploadedSize != std::uint64_t(eTags.size()) * m_impl->partSize) {
        // The slots run before the throw, so they have finished by the time the caller sees the
        // exception.
        signalFailed(*this);
        QV_THROW(std::runtime_error("Stored parts do not match the part size"));
    }
    m_impl->uploadId = uploadId;
    m_impl->eTags = eTags;
    // Three stored parts of 5242880 bytes make the next 15728640 bytes of the stream go to skip()
    // rather than into the buffer.
    m_impl->toSkip = std::uint64_t(eTags.size()) * m_impl->partSize;
    m_impl->uploadedSize = uploadedSize;
    m_impl->partBytes = 0;
    m_impl->skipMd5.reset();
}

void MultipartSink::Impl::skip(const char* data, std::uint64_t size)
{
    // The stored parts are trusted only when the stream gives them again: each skipped part is
    // hashed and compared with the ETag the store returned for it.
    while (size > 0) {
        if (!skipMd5)
            skipMd5 = std::make_unique<crypto::HashInterface>(crypto::MD5);
        // The position is derived from what is left to skip. With two parts of 5 MiB and 7 MiB
        // left, 3 MiB are done: inPart is 3 MiB, and at most 2 MiB are taken to finish the first
        // part.
        const std::uint64_t skipped = std::uint64_t(eTags.size()) * partSize - toSkip;
        const std::uint64_t inPart = skipped % partSize;
        const std::uint64_t take = std::min(size, partSize - inPart);
        skipMd5->update(data, std::size_t(take));
        data += take;
        size -= take;
        toSkip -= take;
        // The data ended inside a part; the unfinished hash stays in skipMd5 for the next call.
        if (inPart + take < partSize)
            continue;
        const std::size_t part = std::size_t(skipped / partSize);
        const std::string digest = skipMd5->digest().toHexString();
        skipMd5.reset();
        if (s3::bareETag(eTags[part]) != digest) {
            owner.signalFailed(owner);
            QV_THROW(std::runtime_error(fmt::format("Stored part {} differs from the stream", part + 1)));
        }
    }
}

std::streamsize MultipartSink::write(const char* data, std::streamsize n)
{
    auto& impl = *m_impl;
    BOOST_ASSERT_MSG(!impl.multipart || !impl.uploadId.empty(), "Is not initiated");
    BOOST_ASSERT_MSG(!impl.closed, "stream closed");
    try {
        // A single upload is treated as one part as long as the whole announced stream.
        const std::uint64_t limit = impl.multipart ? impl.partSize : impl.totalSize;
        if (!impl.buffer.isOpen())
            impl.buffer.startPart(limit);
        auto rest = std::uint64_t(n);
        // One call may straddle the border: with 3 bytes left to skip, a write of 10 checks 3 and
        // buffers 7.
        const std::uint64_t dropped = std::min(rest, impl.toSkip);
        impl.skip(data, dropped);
        data += dropped;
        rest -= dropped;
        while (rest > 0) {
            // A full part is sent only when more bytes arrive, so the last part, full or not, is
            // left to close(). A stream of exactly two parts sends the first here and the second
            // there.
            if (impl.partBytes == limit) {
                // A single upload that outgrows its announced size would store a wrong object.
                if (!impl.multipart)
                    QV_THROW(std::runtime_error("Stream is longer than its announced size"));
                impl.uploadNextPart();
                impl.buffer.startPart(limit);
            }
            const std::uint64_t take = std::min(limit - impl.partBytes, rest);
            // Created with the first byte of a part and fed the same bytes as the buffer, so the
            // digest is ready without reading the part back.
            if (!impl.partMd5)
                impl.partMd5 = std::make_unique<crypto::HashInterface>(crypto::MD5);
            impl.buffer.append(data, std::size_t(take));
            impl.partMd5->update(data, std::size_t(take));
            impl.partBytes += take;
            data += take;
            rest -= take;
        }
    } catch (...) {
        // Keeps a later close() from sending the rest and completing an upload that lacks bytes.
        impl.broken = true;
        // The failure leaves as a StreamFailure with the original text. The original exception is
        // attached only when it derives from boost::exception; of others just the text remains.
        auto failure = boost::enable_error_info(crypto::StreamFailure(currentExceptionWhat()));
        if (boost::current_exception_cast<boost::exception>())
            failure << boost::errinfo_nested_exception(boost::current_exception());
        QV_THROW(failure);
    }
    // Skipped bytes count as consumed too, so the caller does not offer them again.
    return n;
}

void MultipartSink::close()
{
    auto& impl = *m_impl;
    if (impl.closed)
        return;
    // Whatever happens, the sink is done: a second close must not send anything again.
    impl.closed = true;
    try {
        // A stream that ends exactly at the last stored part passes: nothing is left to skip or
        // send, and only the completion follows.
        if (!impl.broken && impl.toSkip > 0) {
            // A stream shorter than the stored parts is another stream.
            signalFailed(*this);
            QV_THROW(std::runtime_error("Stream ends inside the stored parts"));
        }
        // With parts of 5 MiB, a stream of 12 MiB has sent two parts in write(), and its last 2
        // MiB go here.
        if (!impl.broken && impl.partBytes > 0)
            impl.uploadNextPart();
        // All parts are sent by now, so the buffer's room is given back before the completion,
        // which may wait on the network.
        impl.buffer.remove();
        if (!impl.broken && impl.multipart)
            impl.finalize();
    } catch (...) {
        impl.broken = true;
        impl.buffer.remove();
        throw;
    }
}

bool MultipartSink::is_open() const
{
    // Depends on the upload id, so it is false before init() or reInit() and again once close()
    // has begun.
    return !m_impl->closed && !m_impl->uploadId.empty();
}

const std::string& MultipartSink::getETagMd5() const
{
    // The reference points into the sink and must not outlive it.
    return m_impl->finalETag;
}

} // namespace qv::amazons3client
