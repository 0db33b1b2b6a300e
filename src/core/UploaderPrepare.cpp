// Before any content moves: the compression decision, the passes that give the stored stream's
// digests, size and per-object key, the recipe and the create request (POST /files).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/device/null.hpp>
#include <boost/ref.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/AccountInfo.h"
#include "http/Message.h"
#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/QvRestClientCommon.h"
#include "core/ScopeLifeTime.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/UploaderImpl.h"
#include "http/Message.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/IostreamsFilterCrypto.h"
#include "utils/TextUtil.h"

namespace io = boost::iostreams;

namespace qv {

namespace {

// Ceiling on the part count: prepareContent enlarges the parts of a file that would need more.
constexpr std::uint64_t MAX_PARTS_OF_UPLOAD = 9998;
constexpr std::uint64_t MIN_COMPRESSIBLE_SIZE = 140;
constexpr std::streamsize PASS_BUFFER_SIZE = 16384;
// Room left free in the temporary folder beside a kept compressed stream (the sink's part buffer
// lives there too).
constexpr std::uint64_t CACHE_SPARE_BYTES = 64 * 1048576;

// Together with the process id this keeps the names of kept streams apart, within one process and
// between processes.
std::atomic<std::uint64_t> compressedCacheCounter{0};
std::atomic<std::uint64_t> lzmaInput{0};

// Counts the file bytes the LZMA compressor reads, process-wide.
class LzmaInputCounter {
public:
    using char_type = char;
    struct category : io::input_filter_tag, io::multichar_tag {};

    template <typename Source> std::streamsize read(Source& source, char* buffer, std::streamsize n)
    {
        // The end of the input comes as -1, so only a positive result may be cast to unsigned and
        // added.
        const std::streamsize got = io::read(source, buffer, n);
        if (got > 0)
            lzmaInput += std::uint64_t(got);
        return got;
    }
};

double prepareSeconds(std::chrono::nanoseconds elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// Opens with whatever rights the calling thread has at that moment, so a caller reading the user's
// file sets the owner's identity first. The returned source owns the descriptor and closes it.
io::file_descriptor_source openReadOnly(const boost::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        QV_THROW(std::system_error(errno, std::generic_category(), "Open " + path.string()));
    return io::file_descriptor_source(fd, io::close_handle);
}

// (size, modification time in nanoseconds) of a file; none when it cannot be read.
std::optional<std::pair<std::uint64_t, std::int64_t>> statNanos(const boost::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Folds seconds and nanoseconds into one number: 5 s and 20 ns give 5000000020, so two writes
    // within one second still compare as different.
    return std::make_pair(std::uint64_t(st.st_size),
                          std::int64_t(st.st_mtim.tv_sec) * 1000000000 + std::int64_t(st.st_mtim.tv_nsec));
}

std::uint32_t lzmaPreset()
{
    // Brings a setting outside the preset range to its nearest end: 12 becomes 9 and -1 becomes 0.
    return std::uint32_t(std::clamp(confLzmaLevel.getInt(), 0, 9));
}

} // namespace

// ---- The kept compressed stream

Uploader::Impl::CompressedCache::CompressedCache()
{
    const auto dir = svc<SettingsManager>()->getTmpDir(true);
    const auto name = fmt::format("{}-{}.upz", ::getpid(), compressedCacheCounter.fetch_add(1));
    m_path = (dir / name).string();
    // O_EXCL makes the call fail when the name already exists, so a leftover file is neither
    // overwritten nor shared, and mode 0600 keeps other users out of the content. When this fails
    // the constructor throws and the destructor does not run, so the -1 is not closed.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        QV_THROW(std::system_error(errno, std::generic_category(), "Create " + m_path));
}

Uploader::Impl::CompressedCache::~CompressedCache()
{
    ::close(m_fd);
    ::unlink(m_path.c_str());
}

// A false answer, also when the file system cannot be queried, does not fail the upload: pass 1
// then keeps no stream, and each later reader compresses the file again. For a file of 67108864
// bytes the worst case is 67108864 + 1048576 + 65536 = 68222976, and with the spare bytes
// 135331840 must be free.
bool Uploader::Impl::CompressedCache::fits(std::uint64_t fileSize)
{
    struct statvfs fs {};
    if (::statvfs(svc<SettingsManager>()->getTmpDir(true).c_str(), &fs) != 0)
        return false;
    // LZMA grows incompressible input by a little; the margin covers it.
    const std::uint64_t worst = fileSize + fileSize / 64 + 65536;
    return std::uint64_t(fs.f_bavail) * fs.f_frsize >= worst + CACHE_SPARE_BYTES;
}

// ---- Decisions

bool Uploader::Impl::isCompressibleFile(const Path& localPath, std::uint64_t size) const
{
    if (size < MIN_COMPRESSIBLE_SIZE || !confUseCompression.getBool())
        return false;
    std::string extension = localPath.extension().string();
    // extension() includes the dot and the list is compared without it. The match is exact, so a
    // name ending in .TXT is looked up as TXT and not as txt.
    if (!extension.empty())
        extension.erase(0, 1);
    const auto listed = svc<AccountInfo>()->listCompressionExts();
    return std::find(listed.begin(), listed.end(), extension) != listed.end();
}

// Computed afresh for the key, for pass 2 and for the create request. These must agree, so
// compressed and encrypted have to be settled before the first call and stay unchanged until the
// request is sent.
crypto::Recipe Uploader::Impl::recipe() const
{
    crypto::RecipeInput input;
    input.folder = !object->isFile();
    input.emptyFile = object->isFile() && object->getSize() == 0;
    input.encrypted = encrypted;
    input.encryptedFileObject = object->getType() == QFSObject::ENC_FILE;
    input.algorithm = set ? set->getEncryptionMode() : std::string();
    // The personal key is looked up only for an ENC_FILE object; for other types the flag is false
    // even when a key exists.
    input.hasPersonalKey = input.encryptedFileObject && !svc<ClientInfo>()->getPersonalKey().empty();
    input.compress = compressed;
    return crypto::chooseRecipe(input);
}

void Uploader::Impl::fillRecipe(rest::CreateInfo& info) const
{
    const crypto::Recipe chosen = recipe();
    info.tokenMethod = rest::TokenMethod(chosen.tokenMethod);
    info.cryptoMethod = rest::CryptoMethod(chosen.cryptoMethod);
}

Uploader::Path Uploader::Impl::getActualFilePath() const
{
    return shadowCopy ? shadowCopy->getShadowName() : object->getLocalPath();
}

// Opening the file is the test: if the owner can read it, it is used directly. Otherwise a shadow
// copy is tried, and from then on getActualFilePath() leads every pass to the copy. Failing that
// too, the upload ends with a job error.
void Uploader::Impl::makeShadowIfNeed()
{
    int fd = -1;
    {
        const util::FsIdentityScope asOwner(fileIdentity);
        fd = ::open(object->getLocalPath().c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    try {
        shadowCopy.emplace(object->getLocalPath());
    } catch (const std::exception& e) {
        QV_UPLOAD_LOG(*this, logs::TRACE, "Unable create shadow copy: {}", e.what());
        jobError(fmt::format("Unable to open file for reading: {}", e.what()));
    }
}

void Uploader::Impl::checkObjectChanges(bool force)
{
    // The passes read the shadow copy then, so later changes to the original do not matter.
    if (shadowCopy)
        return;
    const std::int64_t now = std::int64_t(std::time(nullptr));
    // After a check at second 100, unforced calls return until 104 and the next real check runs at
    // 105. A forced check also restarts this wait.
    if (!force && lastChangeCheck + 5 > now)
        return;
    lastChangeCheck = now;
    const auto& path = object->getLocalPath();
    bool regular = false;
    {
        const util::FsIdentityScope asOwner(fileIdentity);
        boost::system::error_code ec;
        regular = boost::filesystem::is_regular_file(path, ec);
        // The file type is tested first, so size and time are asked only of a regular file. The
        // nanosecond comparison joins in once pass 1 has noted a state; before that, the object's
        // size and modification time decide alone.
        if (regular && util::fileSize(path) == object->getSize() &&
            util::lastWriteTime(path) == object->getLastModified() &&
            (!preparedStat || statNanos(path) == preparedStat))
            return;
    }
    // Set before jobError because that call does not return.
    transferBreak = true;
    jobError(regular ? "File was changed during the uploading" : "File was deleted during the uploading");
}

// ---- Preparation

rest::CreateResponse Uploader::Impl::createQfsTrunkObject()
{
    prepareContent();
    return createRequest();
}

// Settles everything the create request needs to know about the content. A folder is only checked
// for existence, and an empty file gets no passes, so for both storedSize stays 0 and prepared
// stays false. The compression choice has to come before the passes, since the chains and the
// recipe depend on it.
void Uploader::Impl::prepareContent()
{
    storedSize = 0;
    prepared = false;
    if (!ownerSees(object->getLocalPath()))
        jobError("File is missing");
    if (!object->isFile())
        return;
    makeShadowIfNeed();
    const std::uint64_t size = object->getSize();
    compressed = isCompressibleFile(object->getLocalPath(), size);
    if (size == 0)
        return;
    const std::string localPath = object->getLocalPath().string();
    ScopeLifeTime timer([this, localPath](std::chrono::nanoseconds elapsed) {
        QV_UPLOAD_LOG(*this, logs::TRACE, "Upload {} prepared in {:.3f}s", localPath, prepareSeconds(elapsed));
    });
    // Raises the part size just enough to stay within the ceiling. A file of 99981 bytes in parts
    // of 10 would need 9999 parts, so the part size becomes 99980 / 9998 + 1 = 11, which gives
    // 9090.
    if ((size + partSize - 1) / partSize > MAX_PARTS_OF_UPLOAD)
        partSize = (size - 1) / MAX_PARTS_OF_UPLOAD + 1;
    // Each round starts again from pass 1, because a changed file invalidates the hash key, the
    // kept stream and the noted file state together. An unencrypted file is finished without pass
    // 2, its digests being taken in pass 1. The third misfit in a row ends the upload.
    for (int round = 1;; ++round) {
        pass1();
        if (keptStreamFits()) {
            encryptKey();
            if (!encrypted || pass2())
                break;
        }
        // The file changed under or between the passes and its time was put back: the key or the
        // kept stream no longer fits it.
        if (round == UPLOAD_PREPARE_ROUNDS) {
            transferBreak = true;
            jobError("File was changed during the uploading");
        }
        QV_UPLOAD_LOG(*this, logs::WARNING, "File {} changed while it was prepared; preparing it again", localPath);
    }
    prepared = true;
}

// Has to run before pass 1 opens the file: noted later, a write during the pass would be taken for
// the original state. With a shadow copy both values stay empty, as checkObjectChanges does not
// look at the file then.
void Uploader::Impl::notePreparedStat()
{
    preparedStat.reset();
    preparedStamp.reset();
    if (shadowCopy)
        return;
    preparedStat = fileStat();
    const util::FsIdentityScope asOwner(fileIdentity);
    preparedStamp = util::fileStamp(object->getLocalPath());
}

std::optional<std::pair<std::uint64_t, std::int64_t>> Uploader::Impl::fileStat() const
{
    const util::FsIdentityScope asOwner(fileIdentity);
    return statNanos(object->getLocalPath());
}

bool Uploader::Impl::keptStreamFits()
{
    // Nothing to compare without a kept stream; for an encrypted file, pass 2 then compares what
    // it reads with the hash key.
    if (!compressedCache)
        return true;
    // Pass 2 and the transfer read the kept stream, which is self-consistent whatever happened to
    // the file while pass 1 read it: a change then, with the time put back, shows only in the
    // file's own bytes, read again here.
    try {
        PassProgress progress(*this, "PreparationPass1", object->getSize(), false);
        crypto::HashFilter md5(crypto::MD5);
        {
            io::filtering_istream chain;
            chain.push(boost::ref(progress), PASS_BUFFER_SIZE);
            chain.push(boost::ref(md5), PASS_BUFFER_SIZE);
            {
                // The owner's rights are needed only for the open; reading goes on through the
                // open descriptor after the scope ends.
                const util::FsIdentityScope asOwner(fileIdentity);
                chain.push(openReadOnly(getActualFilePath()), PASS_BUFFER_SIZE);
            }
            chain.exceptions(std::ios::badbit);
            io::copy(chain, io::null_sink(), PASS_BUFFER_SIZE);
        }
        checkObjectChanges(true);
        // A change visible in size or time has already ended in a job error above, so a mismatch
        // here means different bytes behind an unchanged stat. False sends prepareContent into
        // another round.
        return md5.digest() == keptSourceMd5;
    } catch (const http::BreakExecution&) {
        throw;
    } catch (...) {
        jobError(fmt::format("File compression break due: {}", currentExceptionWhat()));
    }
}

// Pushes the file device that completes the chain, so callers add their own filters first and
// nothing afterwards. Bytes flow against the push order: file, sourceMd5, input counter,
// compressor, then the caller's filters. A kept stream takes precedence and leaves sourceMd5
// without input.
void Uploader::Impl::pushPlainStored(io::filtering_istream& chain, crypto::HashFilter* sourceMd5)
{
    if (compressedCache) {
        // Reopened, so that every pass reads the kept stream from its start.
        chain.push(openReadOnly(compressedCache->path()));
        return;
    }
    if (compressed) {
        chain.push(crypto::LzmaAloneCompressor(lzmaPreset(), crypto::LZMA_BUFFER_SIZE));
        chain.push(LzmaInputCounter(), PASS_BUFFER_SIZE);
        if (sourceMd5)
            chain.push(boost::ref(*sourceMd5), PASS_BUFFER_SIZE);
    }
    // The daemon's own cache above is opened with its rights, the user's file with the owner's.
    const util::FsIdentityScope asOwner(fileIdentity);
    chain.push(openReadOnly(getActualFilePath()), PASS_BUFFER_SIZE);
}

bool Uploader::Impl::ownerSees(const Path& path) const
{
    const util::FsIdentityScope asOwner(fileIdentity);
    return util::existsPath(path);
}

std::uint64_t Uploader::lzmaInputBytes()
{
    return lzmaInput;
}

// The reader's end of a preparation pass: its progress counter and the digests of what passes.
struct Uploader::Impl::PassDigests {
    PassDigests(Impl& impl, const char* passName)
        : progress(impl, passName, impl.object->getSize(), false), md5(crypto::MD5), sha1(crypto::SHA1)
    {
    }

    // Pushed first, these filters sit nearest the reader and see the finished output of the chain:
    // the compressed or plain bytes in pass 1, the encrypted ones in pass 2. boost::ref is needed
    // because a chain copies a filter pushed by value, and the digest would then build up in the
    // copy. The object must therefore outlive the chain.
    void pushInto(io::filtering_istream& chain, bool withSha1)
    {
        chain.push(boost::ref(progress), PASS_BUFFER_SIZE);
        chain.push(boost::ref(md5), PASS_BUFFER_SIZE);
        if (withSha1)
            chain.push(boost::ref(sha1), PASS_BUFFER_SIZE);
    }

    PassProgress progress;
    crypto::HashFilter md5;
    crypto::HashFilter sha1;
};

// Reads the file once, through LZMA when compressed, and takes the MD5 of the result as the hash
// key that encryptKey wraps and pass 2 encrypts with. For an unencrypted file this output is
// already the stored stream, so its size, SHA-1 and stream MD5 are final here.
void Uploader::Impl::pass1()
{
    try {
        // Drops the stream of an earlier round; left in place, pushPlainStored would read it
        // instead of the changed file.
        compressedCache.reset();
        signalPassStarted(object->getLocalPath(), "PreparationPass1");
        notePreparedStat();
        PassDigests digests(*this, "PreparationPass1");
        auto& md5 = digests.md5;
        auto& sha1 = digests.sha1;
        crypto::HashFilter sourceMd5(crypto::MD5);
        std::uint64_t count = 0;
        {
            io::filtering_istream chain;
            digests.pushInto(chain, !encrypted);
            // The compressed stream is kept for pass 2 and the transfer, when it has room.
            std::unique_ptr<CompressedCache> cache;
            // Held in a local until the copy is complete. pushPlainStored looks at the member, so
            // it still compresses the file here instead of reading the empty cache, and an
            // exception during the copy removes the partial file.
            if (compressed && CompressedCache::fits(object->getSize()))
                cache = std::make_unique<CompressedCache>();
            pushPlainStored(chain, cache ? &sourceMd5 : nullptr);
            // With badbit in the mask, a stream call passes on an exception thrown inside the
            // chain, such as an interruption, instead of reducing it to a stream state.
            chain.exceptions(std::ios::badbit);
            if (cache) {
                // The descriptor belongs to the cache object, whose destructor closes it, so the
                // sink must leave it open.
                io::file_descriptor_sink out(cache->fd(), io::never_close_handle);
                count = std::uint64_t(io::copy(chain, out, PASS_BUFFER_SIZE));
                compressedCache = std::move(cache);
            } else {
                count = std::uint64_t(io::copy(chain, io::null_sink(), PASS_BUFFER_SIZE));
            }
        }
        if (compressedCache)
            keptSourceMd5 = sourceMd5.digest().clone();
        // Forced, because the time limit could otherwise skip the check that covers the last bytes
        // read.
        checkObjectChanges(true);
        if (compressed) {
            // Provisional for an encrypted file: pass 2 replaces it with the size after
            // encryption.
            storedSize = count;
            if (storedSize == 0)
                QV_THROW(std::runtime_error("Compressed object size is zero"));
            batchPrint(nlohmann::json(fmt::format("Compressed size {}B", storedSize)));
        }
        if (!encrypted) {
            sha1Signature = sha1.digest().clone();
            storedSize = count;
            if (storedSize == 0)
                QV_THROW(std::runtime_error("Object size is zero"));
            streamMd5 = md5.digest().toHexString();
        }
        // The MD5 covers the bytes before encryption and after compression, so a compressed file's
        // key depends on the LZMA output and not on the file's own bytes.
        hashKey = md5.digest().clone();
        if (hashKey.empty())
            QV_THROW(std::runtime_error("Can't create hash"));
    } catch (const http::BreakExecution&) {
        // A change the check found, or a stop: reported already, or no error at all.
        throw;
    } catch (...) {
        jobError(fmt::format("File compression break due: {}", currentExceptionWhat()));
    }
}

// Encrypts the hash key from pass 1 under the basic phrase and, where the recipe's method asks for
// it, a phrase built from the user's password hash or personal key. It has to run again whenever
// pass 1 has run, or encryptedKey would belong to an older key.
void Uploader::Impl::encryptKey()
{
    const crypto::Recipe chosen = recipe();
    const auto& row = crypto::contentCryptoMethod(chosen.cryptoMethod);
    // A method without an object cipher leaves cipherName as it was.
    if (row.objectCipher)
        cipherName = row.objectCipher;
    std::string userPhrase;
    if (row.keyPhrase == crypto::KeyPhrase::USER_PASSWORD_HASH)
        userPhrase = AccountInfo::buildUserPhrase(svc<ClientInfo>()->getPasswordHash());
    else if (row.keyPhrase == crypto::KeyPhrase::USER_PERSONAL_KEY)
        userPhrase = AccountInfo::buildUserPhrase(svc<ClientInfo>()->getPersonalKey());
    try {
        const auto cipher = crypto::hashKeyCipher(chosen.cryptoMethod, svc<AccountInfo>()->getBasicPhrase(), userPhrase);
        encryptedKey = crypto::encryptHashKey(hashKey, cipher);
    } catch (const std::exception& e) {
        jobError(e.what());
    }
}

// Encrypts the content without storing it, to learn the digests and size the create request must
// state before anything is sent. It reads the kept stream if there is one, otherwise the file
// again. The result tells whether the bytes it encrypted are the ones pass 1 hashed.
bool Uploader::Impl::pass2()
{
    try {
        signalPassStarted(object->getLocalPath(), "PreparationPass2");
        PassDigests digests(*this, "PreparationPass2");
        auto& md5 = digests.md5;
        auto& sha1 = digests.sha1;
        crypto::HashFilter plainMd5(crypto::MD5);
        std::uint64_t count = 0;
        {
            io::filtering_istream chain;
            digests.pushInto(chain, true);
            // Uses pass 1's hash as the key, so this filter cannot be set up before pass 1 has
            // finished.
            chain.push(crypto::CryptoFilter(crypto::objectCipherProps(true, recipe().cryptoMethod, hashKey), tokenSize),
                       PASS_BUFFER_SIZE);
            // Pushed after the cipher, so it sits on the file side of it and hashes the bytes
            // before encryption, while the digests above hash those after it.
            chain.push(boost::ref(plainMd5), PASS_BUFFER_SIZE);
            pushPlainStored(chain);
            chain.exceptions(std::ios::badbit);
            count = std::uint64_t(io::copy(chain, io::null_sink(), PASS_BUFFER_SIZE));
        }
        // Comes before the comparison, so that a change visible in size or time ends as a job
        // error and does not cost another round.
        checkObjectChanges(true);
        sha1Signature = sha1.digest().clone();
        streamMd5 = md5.digest().toHexString();
        storedSize = count;
        if (storedSize == 0)
            QV_THROW(std::runtime_error("Object size is zero"));
        batchPrint(nlohmann::json(fmt::format("Encrypted size {}B", storedSize)));
        // A restore checks the plain side against the key: what pass 1 hashed must be what is encrypted.
        return plainMd5.digest() == hashKey;
    } catch (const http::BreakExecution&) {
        // A change the check found, or a stop: reported already, or no error at all.
        throw;
    } catch (...) {
        jobError(fmt::format("File encryption break due: {}", currentExceptionWhat()));
    }
}

// ---- The create request

rest::CreateResponse Uploader::Impl::createRequest()
{
    rest::CreateInfo info(*object);
    info.parentShareToken = parentObject.getXShareToken();
    fillRecipe(info);
    // Folders and empty files have been through no passes, so the content fields of their request
    // are left untouched.
    if (object->isFile() && object->getSize() > 0) {
        info.encryptedSize = storedSize;
        info.encryptedHashKey.assign(encryptedKey.begin(), encryptedKey.end());
        info.sha1Signature.assign(sha1Signature.begin(), sha1Signature.end());
        info.eTag = streamMd5;
    }
    if (confLogHashes.getBool()) {
        const auto& path = object->getLocalPath();
        QV_UPLOAD_LOG(*this, logs::TRACE, "bHashKey {} : {}", path, hashKey.toHexString());
        QV_UPLOAD_LOG(*this, logs::TRACE, "eTag {} : {}", path, streamMd5);
        QV_UPLOAD_LOG(*this, logs::TRACE, "bSignature {} : {}", path, sha1Signature.toHexString());
    }
    // Answered here without a request when the free space is smaller than the file; an exact fit
    // still goes through. The comparison uses the file's own size and not the stored one.
    if (svc<AccountInfo>()->getAccountFreeSize() < object->getSize()) {
        rest::CreateResponse response;
        response.overLimit = true;
        return response;
    }
    const std::string localPath = object->getLocalPath().string();
    ScopeLifeTime timer([this, localPath](std::chrono::nanoseconds elapsed) {
        QV_UPLOAD_LOG(*this, logs::TRACE, "Upload {} created on service in {:.3f}s", localPath,
                      prepareSeconds(elapsed));
    });
    try {
        // Stays alive until postFile has returned, so that this upload's interruption check is
        // available during the request.
        const rest::StopCheck stopped([this] { checkInterruption(); });
        return rest::postFile(info);
    } catch (const http::BreakExecution&) {
        // An interruption passes through unchanged; turned into a job error below, a stop would be
        // reported as a server failure.
        throw;
    } catch (...) {
        jobError(fmt::format("Upload failed due server error {}", currentExceptionWhat()));
    }
}

} // namespace qv
