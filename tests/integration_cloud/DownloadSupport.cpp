/*
 * Builds objects in the form the emulator's storage holds them, registers them there and drives a
 * Downloader over them to its end. In storedForm plain bytes pass through compression, digest and
 * encryption in that order; storeCloudFile posts the result and putCloudFile reads the record back
 * through the client's own metadata call. runDownload turns the asynchronous download into a
 * blocking call that hands back error, object and download info. The other helpers measure the
 * outcome or prepare reproducible input.
 */
#include "integration_cloud/DownloadSupport.h"

#include <future>
#include <random>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/ClientInfo.h"
#include "integration_cloud/CloudSupport.h"
#include "utils/Constants.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"
#include "utils/HashInterface.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::test {

namespace {

template <typename Filter> std::string pushedThrough(Filter filter, const std::string& input)
{
    std::string output;
    boost::iostreams::filtering_ostream out;
    out.push(std::move(filter));
    out.push(boost::iostreams::back_inserter(output));
    out.write(input.data(), std::streamsize(input.size()));
    // Resetting the chain closes the filters, which makes them write out what they still hold
    // back, such as a last partial block. The output is complete only after this.
    out.reset();
    return output;
}

// The two user-key methods take their phrase from different secrets, the password hash and the
// personal key; for the others the phrase stays empty.
std::string userPhraseFor(rest::CryptoMethod crypto)
{
    if (crypto == rest::CryptoUserBin3DESKey)
        return AccountInfo::buildUserPhrase(svc<ClientInfo>()->getPasswordHash());
    if (crypto == rest::CryptoUserBinKey)
        return AccountInfo::buildUserPhrase(svc<ClientInfo>()->getPersonalKey());
    return {};
}

} // namespace

StoredForm storedForm(const std::string& plain, rest::TokenMethod token, rest::CryptoMethod crypto)
{
    const std::string plainStream =
        rest::isCompressed(token) ? pushedThrough(crypto::LzmaAloneCompressor(0), plain) : plain;
    // The digest covers the stream after compression but before encryption, and the same value is
    // then the key for encrypting the content, so it has to be taken between the two steps.
    const crypto::Vstring key = crypto::HashInterface::hash(crypto::MD5, crypto::Vstring(plainStream));
    StoredForm form;
    form.stored = crypto == rest::CryptoNone
                      ? plainStream
                      : pushedThrough(crypto::CryptoFilter(crypto::objectCipherProps(true, crypto, key),
                                                           std::size_t(rest::getTokenSize(token))),
                                      plainStream);
    // Done for CryptoNone as well, so an object stored unencrypted also carries an encrypted
    // digest.
    const auto cipher = crypto::hashKeyCipher(crypto, svc<AccountInfo>()->getBasicPhrase(), userPhraseFor(crypto));
    form.encryptedKey = crypto::encryptHashKey(key, cipher).toString();
    return form;
}

void storeCloudFile(const CloudFileSpec& spec)
{
    const StoredForm form = storedForm(spec.plain, spec.token, spec.crypto);
    // The announced size defaults to the plain length, not to that of the stored stream. Content
    // and key are raw bytes, hence base64 within the JSON body.
    emulator().control("POST", fmt::format("/accounts/{}/files", CLOUD_EMAIL),
                       {{"path", spec.folder},
                        {"name", spec.name},
                        {"content", crypto::base64(form.stored)},
                        {"size", spec.announcedSize.value_or(spec.plain.size())},
                        {"lastModified", spec.lastModified},
                        {"encryptedHashKey", crypto::base64(form.encryptedKey)},
                        {"tokenMethod", rest::tokenMethodToString(spec.token)},
                        {"cryptoMethod", rest::cryptoMethodToString(spec.crypto)}});
}

QFSObject putCloudFile(const CloudFileSpec& spec)
{
    storeCloudFile(spec);
    return cloudObject((QFSObject::Path(spec.folder) / spec.name).generic_string());
}

QFSObject cloudObject(const std::string& path)
{
    const auto along = rest::getFileMetadata(QFSObject::Path(path));
    BOOST_REQUIRE(!along.empty());
    // The last entry is taken as the object itself; this check stops a list that ends at another
    // path from passing for it.
    BOOST_REQUIRE_EQUAL(along.back().getTrunkPath().string(), path);
    return along.back();
}

DownloadOutcome runDownload(QFSObject object, const boost::filesystem::path& localPath,
                            const std::function<void(Downloader&)>& prepare, DownloadJob::Ptr job)
{
    object.setLocalPath(localPath);
    auto downloader = Downloader::create(std::move(job));
    if (prepare)
        prepare(*downloader);
    std::promise<void> finished;
    // Connected before the download starts, so that even an immediate finish is caught. A promise
    // takes one value, so a run may signal its end only once.
    downloader->signalFinished.connect([&finished](const Downloader::Ptr&) { finished.set_value(); });
    downloader->download(object);
    BOOST_REQUIRE(finished.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready);
    return {downloader->getError(), downloader->getObject(), downloader->getFileDownloadInfo()};
}

std::size_t storageGetsSince(std::int64_t since)
{
    std::size_t count = 0;
    // A rfind from position 0 tests for a prefix, and each matching call adds true, that is 1.
    for (const auto& call : emulator().callsSince(since))
        count += call["method"] == "GET" && call["path"].get<std::string>().rfind("/qv-emulator-objects/", 0) == 0;
    return count;
}

std::string errorText(const std::exception_ptr& error)
{
    return error ? exceptionPtrWhat(error) : std::string();
}

std::string readFile(const boost::filesystem::path& path)
{
    // The marker tells an unreadable file from an empty one, which matters where the expected
    // content is empty.
    return util::fileToString(path).value_or("<missing>");
}

std::string sampleBytes(std::size_t size, unsigned seed, bool text)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = text ? char('a' + generator() % 8) : char(generator());
    return bytes;
}

boost::filesystem::path freshFolder(const std::string& name)
{
    const auto folder = scratchDir() / "download" / name;
    boost::filesystem::remove_all(folder);
    boost::filesystem::create_directories(folder);
    return folder;
}

int cacheFilesLeft()
{
    int count = 0;
    const auto tmp = scratchDir() / "tmp";
    // Iterating over a missing folder would throw, so no folder counts as no files.
    if (!boost::filesystem::is_directory(tmp))
        return 0;
    for (const auto& entry : boost::filesystem::directory_iterator(tmp)) {
        const auto name = entry.path().filename().string();
        count += name.find(".dcache") != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace qv::test
