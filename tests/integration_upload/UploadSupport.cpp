/*
 * Runs the upload tests against an emulated service: a global fixture starts the emulator, signs a
 * client in to it and gives backup jobs a real throttle. Tests make cloud folders, local files and
 * jobs here, run an uploader to its end, then check the calls the emulator recorded and the bytes
 * it stored. The shared state sits in function-local statics. Those for the emulator and the
 * throttle stay empty until the fixture fills them, so both can be used only while the fixture
 * lives.
 */
#include "integration_upload/UploadSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/ref.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "common/ClientSignIn.h"
#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/MultipartUploadDAO.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/BackupConfiguration.h"
#include "daemon/Throttle.h"
#include "http/Backoff.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"

namespace qv::test {

namespace {

std::unique_ptr<Emulator>& instance()
{
    static std::unique_ptr<Emulator> emulator;
    return emulator;
}

std::unique_ptr<Throttle>& throttleInstance()
{
    static std::unique_ptr<Throttle> throttle;
    return throttle;
}

// Guards delayedSteps(), which postUpload() fills and takeDelayedSteps() empties, possibly from
// different threads.
std::mutex& delayedMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<DelayedStep>& delayedSteps()
{
    static std::vector<DelayedStep> steps;
    return steps;
}

// Switched by PlainObjects and read each time a job asks for its key type, so it acts on jobs that
// already exist as well as on new ones.
std::atomic<bool>& plainJobs()
{
    static std::atomic<bool> plain{false};
    return plain;
}

// What the backup service gives its jobs: here the real throttle and the service's key.
class TestJobServices : public BackupJobServices {
public:
    bool isPause() const override { return testThrottle().isPause(); }
    EncryptionKeyTypes::EncryptionKeyType getEncryptionKeyType() const override
    {
        return plainJobs() ? EncryptionKeyTypes::NO_KEY : EncryptionKeyTypes::SERVICE_KEY;
    }
    std::string getEncryptionMode() const override { return "AES256"; }
    void doThrottleByNetworkSpeed(std::uint64_t speed) override { testThrottle().doThrottleByNetworkSpeed(speed); }
    void postUpload(BackupSet::UploadStep step, std::optional<std::chrono::microseconds> delay) override
    {
        // A delay that is set diverts the step even if it is zero; only a step without one goes on
        // to the throttle.
        if (delay) {
            // A later retry waits for the test to run it.
            std::lock_guard lock(delayedMutex());
            delayedSteps().push_back({std::move(step), *delay});
            return;
        }
        testThrottle().postUpload(std::move(step), delay);
    }
};

// Keeps what backupJob() creates until teardown, since a test holds only the job and not the
// configuration it came from.
std::vector<BackupConfiguration::Ptr>& configurations()
{
    static std::vector<BackupConfiguration::Ptr> kept;
    return kept;
}

// The order of the setup matters: the account must exist before the sign-in, the directories
// before the client uses them, and the throttle before the job services that forward to it.
struct UploadSetup {
    UploadSetup()
    {
        if (std::getenv("QV_UPLOAD_TEST_LOG"))
            logs::addDefaultLog.connect([](const LogEntry& entry) {
                std::fprintf(stderr, "[%d] %s\n", int(entry.logLevel()), entry.message().c_str());
            });
        db::DAOService::installErrorLog();
        instance() = std::make_unique<Emulator>();
        auto& emu = *instance();
        emu.control("POST", "/accounts", {{"email", UPLOAD_EMAIL}, {"password", UPLOAD_PASSWORD}});
        boost::filesystem::create_directories(scratchDir() / "var");
        boost::filesystem::create_directories(scratchDir() / "tmp");
        boost::filesystem::create_directories(scratchDir() / "local");
        useShortWaits();
        // Each second of backoff becomes one WAIT_UNIT, so a wait of 8 seconds lasts 8 units and
        // longer backoffs still take longer than short ones.
        http::BackoffDelayObject::setSleeper([](std::int64_t seconds) {
            std::this_thread::sleep_for(seconds * WAIT_UNIT);
        });
        // The requested wait is ignored: each one lasts a single WAIT_UNIT.
        AccountInfo::setConfigureWait([](unsigned) { std::this_thread::sleep_for(WAIT_UNIT); });
        signInClient(emu, {.program = "test_integration_upload",
                           .email = UPLOAD_EMAIL,
                           .password = UPLOAD_PASSWORD,
                           .hostName = "uploadhost",
                           .varDir = scratchDir() / "var",
                           .tmpDir = scratchDir() / "tmp",
                           .moreRunArgs = {"LogDir=" + (scratchDir() / "log").string()}});
        svc<AccountInfo>()->updateInfo(true);
        Uploader::installFolderCreator();
        // Paused uploads look again often, so that a test sees a lifted pause soon.
        throttleInstance() = std::make_unique<Throttle>(std::chrono::seconds(1), std::chrono::milliseconds(200));
        setBackupJobServices(std::make_shared<TestJobServices>());
    }
    // Takes things down from the users to the used: the executor stops first, so that its work no
    // longer needs the job services, the configurations or the throttle, and the emulator goes
    // after everything that may still call it.
    ~UploadSetup()
    {
        svc<MultiThreadExecutor>()->shutdown();
        setBackupJobServices(nullptr);
        configurations().clear();
        throttleInstance().reset();
        svc<WatchDog>()->shutdown();
        instance().reset();
        // With an error code, remove_all reports a failure instead of throwing, which would end
        // the process if it left a destructor.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(scratchDir(), ignored);
    }
};

BOOST_TEST_GLOBAL_FIXTURE(UploadSetup);

// Writes exactly `size` bytes that depend only on the seed and the kind, so a test can make the
// same content again. Blocks hold 65536 bytes and the last one is cut: 100000 bytes are written as
// 65536 and then 34464. A size of 0 leaves an empty file, and an existing file is replaced.
void writeBlocks(const boost::filesystem::path& path, std::uint64_t size, unsigned seed, bool text)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
    std::mt19937_64 generator(seed);
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& c : block) {
            const auto value = generator();
            // The table has 64 characters before its closing NUL, so the remainder reaches each of
            // them and never the NUL.
            c = text ? letters[value % 64] : char(value);
        }
        const std::uint64_t take = std::min<std::uint64_t>(block.size(), size - written);
        out.write(block.data(), std::streamsize(take));
        written += take;
    }
}

} // namespace

Emulator& emulator()
{
    return *instance();
}

// The random name is drawn once, at the first call; later calls return the same directory, which
// keeps test processes running side by side apart.
const boost::filesystem::path& scratchDir()
{
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qv-upload-it-%%%%-%%%%");
    return dir;
}

void setSetting(const std::string& key, const std::string& value)
{
    svc<SettingsManager>()->setRunArg(key, value);
}

// Creates the folder through the emulator's control interface, then looks it up through the
// client's own REST call, so that tests get the object as the client sees it. The last entry of
// the answer is taken as the folder; an empty answer fails the test.
QFSObject cloudFolder(const std::string& path)
{
    emulator().control("POST", fmt::format("/accounts/{}/tree", UPLOAD_EMAIL), {{"path", path}});
    const auto along = rest::getFileMetadata(QFSObject::Path(path));
    BOOST_REQUIRE(!along.empty());
    return along.back();
}

// The name may contain subdirectories, which are created as needed. Using a name again overwrites
// the earlier file.
boost::filesystem::path makeTextFile(const std::string& name, std::uint64_t size, unsigned seed)
{
    const auto path = scratchDir() / "local" / name;
    boost::filesystem::create_directories(path.parent_path());
    writeBlocks(path, size, seed, true);
    return path;
}

boost::filesystem::path makeRandomFile(const std::string& name, std::uint64_t size, unsigned seed)
{
    const auto path = scratchDir() / "local" / name;
    boost::filesystem::create_directories(path.parent_path());
    writeBlocks(path, size, seed, false);
    return path;
}

// Reads in binary, so line ends stay as they are. A file that can't be opened gives an empty
// string, just as an empty file does.
std::string readLocal(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Returns when the upload has ended, whether it succeeded or not; errorOf() tells which. The slot
// is connected before the start, so even an immediate end is seen. The scoped connection drops it
// on return, because a later run of the same uploader would otherwise set the promise a second
// time, which throws.
Uploader::Ptr uploadAndWait(const Uploader::Ptr& uploader, const boost::filesystem::path& localPath,
                            const QFSObject& parent, bool tree)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::signals2::scoped_connection connection =
        uploader->signalComplete.connect([done](const Uploader::Ptr&) { done->set_value(); });
    if (tree)
        uploader->recursiveUpload(localPath, parent);
    else
        uploader->upload(localPath, parent);
    BOOST_REQUIRE(finished.wait_for(std::chrono::minutes(3)) == std::future_status::ready);
    return uploader;
}

std::string errorOf(const Uploader::Ptr& uploader)
{
    const auto error = uploader->getError();
    return error ? exceptionPtrWhat(error) : std::string();
}

// Fetches the object's bytes as stored, still encrypted or compressed. With --fail, curl exits
// with an error on an HTTP error status, so an error page is not taken for content.
std::string storedContent(std::int64_t id)
{
    const auto file = scratchDir() / fmt::format("stored-{}", id);
    const std::string command =
        fmt::format("curl -sS --fail --cacert '{}' -o '{}' '{}/_control/objects/{}/content'", emulator().caFile(),
                    file.string(), emulator().baseUrl(), id);
    BOOST_REQUIRE_EQUAL(std::system(command.c_str()), 0);
    return readLocal(file);
}

// Turns a stored object back into the file's content, using the recipe and the encrypted key from
// the request that created it. The decrypted key serves twice: as the key of the object cipher,
// and as the MD5 expected of the bytes once that cipher is removed.
std::string unpackStored(std::int64_t id, const nlohmann::json& createBody)
{
    namespace io = boost::iostreams;
    const std::string stored = storedContent(id);
    const auto& recipe = createBody.at("recipe");
    const auto* token = crypto::findTokenMethod(recipe.at("tokenMethod").get<std::string>());
    const auto* cryptoRow = crypto::findCryptoMethod(recipe.at("cryptoMethod").get<std::string>());
    BOOST_REQUIRE(token && cryptoRow);
    const auto encryptedKey = crypto::unbase64(createBody.at("encryptedHashKey").get<std::string>());
    const auto key = crypto::decryptHashKey(
        encryptedKey, crypto::hashKeyCipher(cryptoRow->code, svc<AccountInfo>()->getBasicPhrase(), ""));
    // As a restore reads it: the plain side of the cipher must hash to the object's key.
    crypto::HashFilter hash(crypto::MD5);
    std::ostringstream plain;
    {
        // Data flows from the filter pushed last to the one pushed first: stored bytes, cipher,
        // hash, decompressor, plain text. The hash therefore covers the decrypted but still
        // compressed bytes.
        io::filtering_istream chain;
        if (token->compressed)
            chain.push(crypto::LzmaAloneDecompressor());
        // The chain copies the filters it is given. The reference makes it feed this very object,
        // whose digest is read after the chain is gone.
        chain.push(boost::ref(hash));
        if (cryptoRow->objectCipher)
            chain.push(crypto::CryptoFilter(crypto::objectCipherProps(false, cryptoRow->code, key), token->tokenSize));
        chain.push(io::array_source(stored.data(), stored.size()));
        io::copy(chain, plain);
    }
    if (hash.digest() != key)
        QV_THROW(std::runtime_error("CRC does not match"));
    return plain.str();
}

// Takes the key and recipe from the last create request for `name` after `since`, but the object's
// id from the uploader, so both must belong to the same file. No matching request fails the test.
std::string restored(const Uploader::Ptr& uploader, std::int64_t since, const std::string& name)
{
    nlohmann::json body;
    for (const auto& create : callsOf(since, "POST", "/files"))
        if (create.at("json").at("qfsObject").at("name") == name)
            body = create.at("json");
    BOOST_REQUIRE(!body.is_null());
    return unpackStored(uploader->getObject()->getId(), body);
}

void CleanFaults::clear()
{
    emulator().control("DELETE", "/faults");
    emulator().control("DELETE", "/objectstore/faults");
}

PlainObjects::PlainObjects()
{
    plainJobs() = true;
}

// Sets the flag to false whatever it was before, so these guards don't nest: the end of an inner
// one also ends the outer one's effect.
PlainObjects::~PlainObjects()
{
    plainJobs() = false;
}

PartSize::PartSize(int mib)
{
    setSetting("MultipartPartSize", std::to_string(mib));
}

// Puts back a fixed 10, not the value found at construction.
PartSize::~PartSize()
{
    setSetting("MultipartPartSize", "10");
}

// Leaves an upload cut off with a chosen number of parts stored, and the job ready to run again,
// for tests that go on from there.
Uploader::Ptr stopAfterParts(const BackupSet::Ptr& job, const boost::filesystem::path& path, const QFSObject& folder,
                             std::size_t parts)
{
    ThrottleConfiguration slow;
    slow.networkBandwidth = 20000;
    testThrottle().configureThrottling(&slow);
    // Every later part waits at the store until the stop has cut it off, so that the stop finds
    // exactly `parts` stored however slowly this side looks at the record.
    BOOST_REQUIRE_LT(parts, 9U);
    // Matches the part numbers above `parts`. For 2 it gives "(?:[3-9]|[1-9][0-9]+)", which lets
    // parts 1 and 2 through and holds 3, 9 and 10. For 0 it matches every part. The limit of 8
    // comes from the single digit in the first bracket, where 8 still gives a valid "[9-9]".
    const std::string later = parts == 0 ? "[1-9][0-9]*" : fmt::format("(?:[{}-9]|[1-9][0-9]+)", parts + 1);
    emulator().control("POST", "/faults",
                       {{"method", "PUT"},
                        {"pathRegex", fmt::format("^/qv-emulator-objects/.*[?&]partNumber={}(?:&|$)", later)},
                        {"count", 1000},
                        {"hold", "parts after the stop"}});
    auto first = Uploader::create(job);
    std::atomic<bool> firstDone{false};
    first->signalComplete.connect([&](const Uploader::Ptr&) { firstDone = true; });
    first->upload(path, folder);
    // Progress is read from the client's own record of the upload, which lists an ETag for each
    // part. With `parts` at 0 the wait ends as soon as the record exists.
    BOOST_REQUIRE(eventually(
        [&] {
            const auto record = svc<db::MultipartUploadDAO>()->getUploadByLocalPath(path);
            return record && record->eTags.size() >= parts;
        },
        std::chrono::seconds(60)));
    job->setStopImmediately(true);
    BOOST_REQUIRE(eventually([&] { return firstDone.load(); }, std::chrono::seconds(60)));
    emulator().control("DELETE", "/faults");
    testThrottle().configureThrottling(nullptr);
    job->setStopImmediately(false);
    // The slot refers to the local firstDone, so it must be gone before the uploader is handed to
    // the caller.
    first->signalComplete.disconnect_all_slots();
    return first;
}

nlohmann::json callsStartingWith(std::int64_t since, const std::string& method, const std::string& prefix)
{
    nlohmann::json found = nlohmann::json::array();
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        if (call.at("method") == method && path.rfind(prefix, 0) == 0)
            found.push_back(call);
    }
    return found;
}

// Collects the numbers in a set, so a part sent again counts once. The 11 skips "partNumber=", and
// stoull stops at the first character that is no digit: "partNumber=12&x=1" gives 12. PUTs without
// a part number are left out.
std::set<std::uint64_t> sentPartNumbers(std::int64_t since)
{
    std::set<std::uint64_t> parts;
    for (const auto& put : callsStartingWith(since, "PUT", "/qv-emulator-objects/")) {
        const std::string path = put.at("path").get<std::string>();
        const auto at = path.find("partNumber=");
        if (at != std::string::npos)
            parts.insert(std::stoull(path.substr(at + 11)));
    }
    return parts;
}

struct SinkOwnRequests::Saved {
    AwsSdkAdaptor::Factory factory;
};

// The factory is saved after init(), so what the destructor puts back is the one in place once the
// adaptor is initialised. Until then an empty factory stands there.
SinkOwnRequests::SinkOwnRequests() : m_saved(std::make_shared<Saved>())
{
    AwsSdkAdaptor::init();
    m_saved->factory = AwsSdkAdaptor::create;
    AwsSdkAdaptor::create = AwsSdkAdaptor::Factory();
}

SinkOwnRequests::~SinkOwnRequests()
{
    AwsSdkAdaptor::create = m_saved->factory;
}

// Hands out each waiting step once and leaves the list empty. The lock is released on return, so a
// step the caller runs can post another delayed step without blocking on the mutex.
std::vector<DelayedStep> takeDelayedSteps()
{
    std::lock_guard lock(delayedMutex());
    return std::exchange(delayedSteps(), {});
}

Throttle& testThrottle()
{
    return *throttleInstance();
}

// Makes a job with an id of its own by padding the counter to 12 digits: the first ends in
// "000000000001". The job is the only rule set of a new configuration and has no rules in it. The
// counter has no lock, so call this from one thread at a time.
BackupSet::Ptr backupJob(const std::string& name)
{
    static int counter = 0;
    const std::string id = fmt::format("5e1a3c4d-0000-4000-8000-{:012}", ++counter);
    const json ruleSet = {{"name", name}, {"enabled", true}, {"scheduleType", 0}, {"jobId", id}, {"brs", json::array()}};
    auto configuration = newBackupConfiguration({{"generation", 1}, {"backupRuleSets", json::array({ruleSet})}});
    BOOST_REQUIRE(configuration->begin() != configuration->end());
    configurations().push_back(configuration);
    return *configuration->begin();
}

} // namespace qv::test
