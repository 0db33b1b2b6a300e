// Digests of memory and of files, and HMAC, by OpenSSL digest name. An instance is used by one
// thread; the static helpers are safe from any thread. hashFile blocks on file reads, and a digest
// name that OpenSSL does not know yet is retried with one-second pauses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/CoreModule.h"
#include "utils/CryptoAlgorithms.h"

typedef struct evp_md_st EVP_MD;

namespace qv::crypto {

class HashInterface {
public:
    explicit HashInterface(const std::string& digestName);
    HashInterface(const HashInterface&) = delete;
    HashInterface& operator=(const HashInterface&) = delete;
    virtual ~HashInterface();

    void update(const Vstring& data);
    void update(const void* data, std::size_t length);
    // Finishes once; later calls return the same bytes.
    const Vstring& digest();
    // The algorithm's internal block size, a buffer-size hint for hashing streams.
    std::size_t digestSize() const;

    static Vstring hash(const std::string& digestName, const Vstring& data);
    // Length 0 means up to the end of the file.
    static Vstring hashFile(const std::string& digestName, std::FILE* file, std::int64_t offset = 0,
                            std::int64_t length = 0);
    static Vstring hashFile(const std::string& digestName, const std::string& path, std::int64_t offset = 0,
                            std::int64_t length = 0);
    static Vstring hmac(const std::string& digestName, const Vstring& data, const Vstring& key);

    // The pause between lookups of an unknown digest name (tests shorten it).
    static void setLookupPause(std::chrono::milliseconds pause);

private:
    struct Impl;
    PImpl<Impl> m_impl;
};

// The resolved digest, shared and freed with OpenSSL's own free function.
std::shared_ptr<EVP_MD> fetchDigest(const std::string& digestName);

} // namespace qv::crypto
