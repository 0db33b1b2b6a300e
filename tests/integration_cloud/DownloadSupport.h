// Objects stored in the emulator in the form a client uploads them (compressed, digested and
// encrypted with the landed stream filters), and a download run to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/Downloader.h"
#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"

namespace qv::test {

// The stored stream of plain bytes under a recipe, and its HashKey encrypted for the account.
struct StoredForm {
    std::string stored;
    std::string encryptedKey;
};

StoredForm storedForm(const std::string& plain, rest::TokenMethod token, rest::CryptoMethod crypto);

struct CloudFileSpec {
    std::string folder;
    std::string name;
    std::string plain;
    rest::TokenMethod token = rest::TokenX500KCompressed;
    rest::CryptoMethod crypto = rest::CryptoQuovaBinKey;
    std::string lastModified = "2025-03-04T05:06:07Z";
    // The size the cloud announces; the plain length when not set.
    std::optional<std::uint64_t> announcedSize = {};
};

// Stores the file through the emulator's control API, names the client would refuse included.
void storeCloudFile(const CloudFileSpec& spec);
// The same, and the file's record as the client lists it.
QFSObject putCloudFile(const CloudFileSpec& spec);
// The object at a cloud path as the client lists it.
QFSObject cloudObject(const std::string& path);

struct DownloadOutcome {
    std::exception_ptr error;
    QFSObject object;
    rest::FileDownloadInfo info;
};

// Downloads the object to the local path (for the job, when given) and waits for the end.
DownloadOutcome runDownload(QFSObject object, const boost::filesystem::path& localPath,
                            const std::function<void(Downloader&)>& prepare = {}, DownloadJob::Ptr job = {});
// GET requests to object storage that the emulator received after `since`.
std::size_t storageGetsSince(std::int64_t since);
// The error's text, empty for none.
std::string errorText(const std::exception_ptr& error);
std::string readFile(const boost::filesystem::path& path);
// Text and random bytes, reproducible from the seed.
std::string sampleBytes(std::size_t size, unsigned seed, bool text);
// A fresh local folder under the suite's scratch folder.
boost::filesystem::path freshFolder(const std::string& name);
// Files named like a download cache in the temporary folder.
int cacheFilesLeft();

} // namespace qv::test
