/*
 * Computes digests and HMACs through OpenSSL, with each algorithm resolved by name in fetchDigest
 * and then kept for the whole process. A HashInterface feeds data into one context and closes it
 * at the first digest(), after which no more data may be added. The static helpers build on this:
 * hash and hashFile run a local instance, while hmac uses OpenSSL's one-call function. Failures
 * are thrown as exceptions.
 */
#include "utils/HashInterface.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/assert.hpp>
#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/info.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "utils/Error.h"
#include "utils/KeptByName.h"

namespace qv::crypto {

namespace {

// Six lookups have five pauses between them, so a name that stays unknown blocks its caller for
// about five seconds at the default pause.
constexpr int DIGEST_LOOKUPS = 6;
constexpr std::size_t FILE_BLOCK_SIZE = 512000;
// Digests once found are kept: key derivation hashes a hundred times per key. The list is never
// destroyed, since hashing may go on while the process exits.
util::KeptByName<EVP_MD>& keptDigests()
{
    static auto* kept = new util::KeptByName<EVP_MD>();
    return *kept;
}

// Shared by the whole process and atomic, since one thread may change it while another is in its
// lookups.
std::atomic<std::int64_t> lookupPauseMs{1000};

using MdContext = std::shared_ptr<EVP_MD_CTX>;

MdContext newContext(const EVP_MD* md)
{
    // The shared pointer owns the context before initialisation, so the throw below does not leak
    // it.
    MdContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        QV_THROW(std::runtime_error("EVP_MD_CTX_create error"));
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)
        QV_THROW(std::runtime_error("EVP_DigestInit_ex error"));
    return ctx;
}

Vstring finish(EVP_MD_CTX* ctx)
{
    // Room for the largest digest OpenSSL produces, cut below to the real length, such as 32 bytes
    // for SHA-256.
    Vstring result(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, result.data(), &size) != 1)
        QV_THROW(std::runtime_error("EVP_DigestFinal_ex error"));
    result.resize(size);
    return result;
}

} // namespace

std::shared_ptr<EVP_MD> fetchDigest(const std::string& digestName)
{
    if (auto kept = keptDigests().find(digestName))
        return kept;
    // Providers may still be loading when the first digest is asked for, so an unknown name gets
    // a few more chances before it counts as unknown. No lock is held across the pauses.
    for (int attempt = 1; attempt <= DIGEST_LOOKUPS; ++attempt) {
        if (EVP_MD* md = EVP_MD_fetch(nullptr, digestName.c_str(), nullptr)) {
            std::shared_ptr<EVP_MD> found(md, EVP_MD_free);
            keptDigests().keep(digestName, found);
            return found;
        }
        // A failed fetch leaves entries in the thread's error queue, which a later OpenSSL caller
        // could take for its own.
        ERR_clear_error();
        if (attempt < DIGEST_LOOKUPS)
            std::this_thread::sleep_for(std::chrono::milliseconds(lookupPauseMs.load()));
    }
    QV_THROW(std::runtime_error("Unknown message digest " + digestName));
}

struct HashInterface::Impl {
    explicit Impl(const std::string& name)
        : digestName(name), md(fetchDigest(name)), ctx(newContext(md.get()))
    {
    }

    std::string digestName;
    // Must stay declared before ctx: members are initialised in declaration order, and ctx is
    // built from md.
    std::shared_ptr<EVP_MD> md;
    MdContext ctx;
    Vstring result;
    bool finalized = false;
};

HashInterface::HashInterface(const std::string& digestName) : m_impl(digestName) {}

HashInterface::~HashInterface() = default;

void HashInterface::update(const Vstring& data)
{
    update(data.data(), data.size());
}

void HashInterface::update(const void* data, std::size_t length)
{
    // The final step has used up the context, so data cannot follow digest().
    BOOST_ASSERT_MSG(!m_impl->finalized, "Digest finalized");
    if (EVP_DigestUpdate(m_impl->ctx.get(), data, length) != 1)
        QV_THROW(std::runtime_error("EVP_DigestUpdate error"));
}

const Vstring& HashInterface::digest()
{
    // The context can be finalised only once, so the bytes are stored and the returned reference
    // stays valid as long as this object.
    if (!m_impl->finalized) {
        m_impl->result = finish(m_impl->ctx.get());
        m_impl->finalized = true;
    }
    return m_impl->result;
}

std::size_t HashInterface::digestSize() const
{
    // For SHA-256 this is 64 while digest() gives 32 bytes, so it must not be used to size a
    // result.
    return std::size_t(EVP_MD_get_block_size(m_impl->md.get()));
}

Vstring HashInterface::hash(const std::string& digestName, const Vstring& data)
{
    HashInterface hasher(digestName);
    hasher.update(data);
    // The digest belongs to the local hasher, so the caller gets a copy.
    return hasher.digest().clone();
}

Vstring HashInterface::hashFile(const std::string& digestName, std::FILE* file, std::int64_t offset,
                                std::int64_t length)
{
    BOOST_ASSERT_MSG(file, "File descriptor is NULL");
    // Offset 0 does not seek: reading then starts at the stream's current position, which matters
    // for a file already read from.
    if (offset != 0 && std::fseek(file, long(offset), SEEK_SET) != 0)
        QV_THROW(std::system_error(errno, std::generic_category(), "fseek error"));
    HashInterface hasher(digestName);
    std::vector<std::uint8_t> buffer(FILE_BLOCK_SIZE);
    std::int64_t left = length;
    // With a length of 1200000 the reads ask for 512000, 512000 and 176000 bytes. With length 0,
    // left falls below zero and plays no part.
    while (length == 0 || left > 0) {
        std::size_t want = buffer.size();
        if (length != 0)
            want = std::min<std::size_t>(want, std::size_t(left));
        const std::size_t got = std::fread(buffer.data(), 1, want, file);
        // A short count means either the end or an error, and only ferror tells them apart.
        // Without this check a failed read would give the digest of a truncated file.
        if (got < want && std::ferror(file))
            QV_THROW(std::system_error(errno, std::generic_category(), "read error"));
        hasher.update(buffer.data(), got);
        left -= std::int64_t(got);
        // A file that ends before the requested length is no error: the digest covers the bytes
        // that were there.
        if (got < want)
            break;
    }
    return hasher.digest().clone();
}

Vstring HashInterface::hashFile(const std::string& digestName, const std::string& path, std::int64_t offset,
                                std::int64_t length)
{
    // Closes the file on every way out, including a throw from the overload called below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        QV_THROW(boost::enable_error_info(std::system_error(errno, std::generic_category(), "fopen error"))
                 << boost::errinfo_file_name(path));
    return hashFile(digestName, file.get(), offset, length);
}

Vstring HashInterface::hmac(const std::string& digestName, const Vstring& data, const Vstring& key)
{
    // Resolving the digest first gives hmac the same retries and the same error for an unknown
    // name as the other helpers.
    const auto md = fetchDigest(digestName);
    Vstring result(EVP_MAX_MD_SIZE);
    std::size_t size = 0;
    // An empty key still needs a valid pointer.
    static const std::uint8_t noKey = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, EVP_MD_get0_name(md.get()), nullptr,
                   key.empty() ? &noKey : key.data(), key.size(), data.data(), data.size(), result.data(),
                   result.size(), &size)) {
        ERR_clear_error();
        QV_THROW(std::runtime_error("HMAC error"));
    }
    // The MAC is as long as the digest's output, so the unused tail of the buffer is cut off.
    result.resize(size);
    return result;
}

void HashInterface::setLookupPause(std::chrono::milliseconds pause)
{
    // Lookups already under way use the new value from their next pause on.
    lookupPauseMs.store(pause.count());
}

} // namespace qv::crypto
