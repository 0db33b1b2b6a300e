// The working daemon killed with SIGKILL in the middle of a multipart upload: the next start keeps
// the resume record through its expiry run, makes no new create request, sends only the parts the
// store does not hold, and the committed object restores byte for byte. An orderly stop that comes
// during a commit waits for it instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/ref.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "integration_daemon/DaemonProcess.h"
#include "integration_daemon/LocalRoutes.h"
#include "utils/IostreamsFilterCrypto.h"

// Named, since the folder's files share one unity build.
namespace qv::test::resume_kill {

namespace {

namespace fs = boost::filesystem;
namespace io = boost::iostreams;
using json = nlohmann::json;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t PART_MIB = 5;
constexpr std::uint64_t FILE_SIZE = 8 * PART_MIB * MIB + 123;
constexpr int ACTION_START_BACKUP = 1;
constexpr int ACTION_BACKUP_CONFIG_MODIFIED = 20;
constexpr char FILE_NAME[] = "big.bin";

std::string randomBytes(std::size_t size)
{
    std::mt19937_64 engine(4242);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = engine();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Part numbers of the part uploads after `since` that the store answered with 200.
std::set<int> storedParts(std::int64_t since)
{
    std::set<int> parts;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        const auto at = path.find("partNumber=");
        if (call.at("method") == "PUT" && call.at("status") == 200 && at != std::string::npos)
            parts.insert(std::stoi(path.substr(at + 11)));
    }
    return parts;
}

// The object id of a successful commit (PUT /files/<id>) after `since`.
std::optional<std::int64_t> committedId(std::int64_t since)
{
    std::optional<std::int64_t> id;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        const std::string digits = path.rfind("/files/", 0) == 0 ? path.substr(7) : std::string();
        if (call.at("method") == "PUT" && call.at("status") == 200 && !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            id = std::stoll(digits);
    }
    return id;
}

json createBodyOf(std::int64_t since)
{
    for (const auto& create : callsOf(since, "POST", "/files"))
        if (create.at("json").at("qfsObject").at("name") == FILE_NAME)
            return create.at("json");
    return json();
}

// The object's plain content read back as a restore reads it: the key decrypted with the account's
// phrase, the stored bytes decrypted (a plain object's are its stream), the plain side checked
// against the key.
std::string restoredContent(std::int64_t id, const json& createBody)
{
    const std::string command = fmt::format("curl -sS --fail --cacert '{}' '{}/_control/objects/{}/content'",
                                            emulator().caFile(), emulator().baseUrl(), id);
    std::string stored;
    {
        FILE* pipe = ::popen(command.c_str(), "r");
        BOOST_REQUIRE(pipe);
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            stored.append(buffer, got);
        BOOST_REQUIRE_EQUAL(::pclose(pipe), 0);
    }
    const auto keychain = emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER)).at("keychain");
    const std::string phrase = keychain.get<std::string>().substr(0, keychain.get<std::string>().find('|'));
    const auto& recipe = createBody.at("recipe");
    const auto* token = crypto::findTokenMethod(recipe.at("tokenMethod").get<std::string>());
    const auto* cipherRow = crypto::findCryptoMethod(recipe.at("cryptoMethod").get<std::string>());
    BOOST_REQUIRE(token && cipherRow);
    const auto key = crypto::decryptHashKey(crypto::unbase64(createBody.at("encryptedHashKey").get<std::string>()),
                                            crypto::hashKeyCipher(cipherRow->code, phrase, ""));
    crypto::HashFilter hash(crypto::MD5);
    std::ostringstream plain;
    {
        io::filtering_istream chain;
        if (token->compressed)
            chain.push(crypto::LzmaAloneDecompressor());
        chain.push(boost::ref(hash));
        if (cipherRow->objectCipher)
            chain.push(
                crypto::CryptoFilter(crypto::objectCipherProps(false, cipherRow->code, key), token->tokenSize));
        chain.push(io::array_source(stored.data(), stored.size()));
        io::copy(chain, plain);
    }
    BOOST_TEST((hash.digest() == key), "CRC does not match");
    return plain.str();
}

// A daemon home whose one backup job holds one file of random bytes, in parts of PART_MIB.
// `keyType` is the enforced encryption key type ("NO": plain objects). A size no other test uses
// keeps the file from being found as a twin of another test's committed object.
// `more` adds settings.
struct KilledJob {
    KilledJob(const std::string& name, std::uint64_t size, const std::string& keyType = "Auto",
              const std::map<std::string, std::string>& more = {})
        : work(fs::current_path() / fs::unique_path("qv-kill-%%%%-%%%%")), content(randomBytes(size)),
          home(name, settings(work, keyType, more))
    {
        fs::create_directories(work / "data");
        std::ofstream((work / "data" / FILE_NAME).string(), std::ios::binary) << content;
        emulator().control("POST", fmt::format("/accounts/{}/quota", DAEMON_USER), {{"maxFileLength", 1LL << 40}});
    }
    ~KilledJob()
    {
        boost::system::error_code ignored;
        fs::remove_all(work, ignored);
    }

    static std::map<std::string, std::string> settings(const fs::path& work, const std::string& keyType,
                                                       std::map<std::string, std::string> more)
    {
        more.insert({{"DefaultJobDirs", (work / "data").string()},
                     {"DefaultJobNames", "Killed"},
                     {"DefaultJobDirsEnabled", "no"},
                     {"DefaultJobSchedule", "Daily"},
                     {"DefaultJobStartIfNotFinished", "yes"},
                     {"SyncDefaultJobEnabled", "no"},
                     {"EncryptionKeyType", keyType},
                     {"MultipartPartSize", std::to_string(PART_MIB)}});
        return more;
    }

    // Starts the daemon and turns the job on.
    void start(std::int64_t since)
    {
        daemon = std::make_unique<Process>(home, std::vector<std::string>{"-b", "-c", home.configDir().string()});
        BOOST_REQUIRE_MESSAGE(home.waitForLog("Submitted backup configuration with generation"), home.log());
        const auto deviceId = home.deviceId();
        const auto puts = callsOf(since, "PUT", fmt::format("/devices/backupconfiguration/{}", deviceId));
        BOOST_REQUIRE_EQUAL(puts.size(), 1u);
        auto document = puts[0].at("json");
        document.at("backupRuleSets")[0]["enabled"] = true;
        jobId = document.at("backupRuleSets")[0].at("jobId").get<std::string>();
        emulator().control("POST", fmt::format("/devices/{}/backup-configuration", deviceId), document);
        home.queueAction(ACTION_BACKUP_CONFIG_MODIFIED, "");
    }

    void kill()
    {
        ::kill(daemon->pid(), SIGKILL);
        daemon->waitForExit();
        daemon.reset();
    }

    fs::path work;
    std::string content;
    DaemonHome home;
    std::unique_ptr<Process> daemon;
    std::string jobId;
};

// The completion requests (POST "?uploadId=") to the store after `since`.
std::size_t completions(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        count += call.at("method") == "POST" && path.find("uploadId=") != std::string::npos;
    }
    return count;
}

// The HEAD requests to the store after `since`.
std::size_t heads(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since))
        count += call.at("method") == "HEAD" && call.at("path").get<std::string>().rfind("/qv-emulator-objects/", 0) == 0;
    return count;
}

// The commit requests (PUT /files/<id>) after `since`, whatever their answer.
std::size_t commits(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since)) {
        const std::string path = call.at("path").get<std::string>();
        count += call.at("method") == "PUT" && path.rfind("/files/", 0) == 0 &&
                 path.find_first_not_of("0123456789", 7) == std::string::npos;
    }
    return count;
}

// The part uploads (PUT "?partNumber=") after `since`, whatever their answer.
std::size_t partRequests(std::int64_t since)
{
    std::size_t count = 0;
    for (const auto& call : emulator().callsSince(since))
        count += call.at("method") == "PUT" && call.at("path").get<std::string>().find("partNumber=") != std::string::npos;
    return count;
}

// How many upload records the daemon's local database holds, read by the sqlite3 tool.
std::string uploadRecords(const DaemonHome& home)
{
    std::string found;
    for (const auto& entry : fs::directory_iterator(home.varDir())) {
        if (entry.path().extension() != ".db")
            continue;
        const std::string command =
            fmt::format("sqlite3 -readonly '{}' 'select count(*) from MultipartUpload'", entry.path().string());
        FILE* pipe = ::popen(command.c_str(), "r");
        BOOST_REQUIRE(pipe);
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe))
            found += line;
        BOOST_REQUIRE_EQUAL(::pclose(pipe), 0);
    }
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    return found;
}

// No multipart upload the calls after `since` named is left open in the store.
void checkNothingOpen(std::int64_t since)
{
    for (const auto& upload : emulator().control("GET", "/objectstore/uploads")) {
        const std::string id = upload.at("uploadId").get<std::string>();
        for (const auto& call : emulator().callsSince(since))
            BOOST_TEST(call.at("path").get<std::string>().find(id) == std::string::npos, "open: " << id);
    }
}

} // namespace

BOOST_AUTO_TEST_SUITE(resume_after_kill_process)

BOOST_AUTO_TEST_CASE(a_multipart_upload_resumes_after_a_kill_of_the_working_daemon)
{
    KilledJob job("resume-kill", FILE_SIZE);
    // A slow store: each part answers after a while, so that the kill comes between parts.
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", "^/qv-emulator-objects/"}, {"count", 1000}, {"delayMs", 700}});
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return storedParts(start).size() >= 3; }, std::chrono::seconds(180)),
                          job.home.log());
    job.kill();
    const auto before = storedParts(start);
    BOOST_REQUIRE_LT(before.size(), 9u);
    const json created = createBodyOf(start);
    BOOST_REQUIRE(!created.is_null());

    emulator().control("DELETE", "/faults");
    const auto since = emulator().lastSeq();
    job.daemon = std::make_unique<Process>(job.home, std::vector<std::string>{"-b", "-c", job.home.configDir().string()});
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.daemon.reset();

    // No new object: the record outlived the start's expiry run, and the parts the store holds
    // are not sent again (the one the kill cut off may be).
    BOOST_TEST(createBodyOf(since).is_null());
    const auto after = storedParts(since);
    BOOST_REQUIRE(!after.empty());
    BOOST_TEST(*after.begin() >= int(before.size()));
    BOOST_TEST(*after.begin() <= *before.rbegin() + 1);
    BOOST_TEST(*after.rbegin() == 9);
    BOOST_TEST((restoredContent(*id, created) == job.content));
}

// Killed between the store's completion and the commit: the completion's answer is lost, and the
// question to the store about the object (and any repeat) hangs until the kill. The next start
// finds the object complete under the upload's key and commits it: no new create request, no part
// sent again, nothing aborted.
BOOST_AUTO_TEST_CASE(a_kill_after_the_store_completed_the_upload_commits_it_without_sending_it_again)
{
    KilledJob job("completed-kill", 2 * PART_MIB * MIB + 123);
    const json post = {{"method", "POST"}, {"pathRegex", "^/qv-emulator-objects/"}};
    auto completion = post;
    completion.update({{"skip", 1}, {"count", 1}, {"dropAfter", 0}});
    auto repeats = post;
    repeats.update({{"count", 10}, {"delayMs", 20000}, {"drop", true}});
    const json questions = {{"method", "HEAD"}, {"pathRegex", "^/qv-emulator-objects/"}, {"count", 10},
                            {"delayMs", 20000}, {"drop", true}};
    for (const auto& fault : {completion, repeats, questions})
        emulator().control("POST", "/faults", fault);
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(
        eventually([&] { return completions(start) >= 2 || (completions(start) == 1 && heads(start) >= 1); },
                   std::chrono::seconds(180)),
        job.home.log());
    job.kill();
    BOOST_REQUIRE(!committedId(start));
    BOOST_REQUIRE_EQUAL(storedParts(start).size(), 3u);
    const json created = createBodyOf(start);
    BOOST_REQUIRE(!created.is_null());

    emulator().control("DELETE", "/faults");
    const auto since = emulator().lastSeq();
    job.daemon = std::make_unique<Process>(job.home, std::vector<std::string>{"-b", "-c", job.home.configDir().string()});
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.daemon.reset();

    BOOST_TEST(createBodyOf(since).is_null());
    BOOST_TEST(storedParts(since).empty());
    for (const auto& call : emulator().callsSince(since))
        BOOST_TEST(call.at("method") != "DELETE", call.at("path"));
    BOOST_TEST(completions(since) == 0u);
    BOOST_TEST((restoredContent(*id, created) == job.content));
}

// A plain object killed after its first part; its last bytes rewritten with the time put back to the
// nanosecond. The stored part is unchanged, so only the stream's digest shows the change: the next
// start makes a new object whose restore gives today's file.
BOOST_AUTO_TEST_CASE(a_plain_object_rewritten_beyond_its_stored_parts_after_a_kill_restores_todays_file)
{
    KilledJob job("plain-kill", 2 * PART_MIB * MIB + 123, "NO");
    // Parts 2 and 3 carry marks of their own and wait at the store until the kill, which then
    // refuses them: part 1 alone is stored, however fast the machine.
    for (const std::uint64_t part : {2, 3}) {
        const std::string mark = fmt::format("qv-part-{}-of-the-killed-upload", part);
        std::copy(mark.begin(), mark.end(), job.content.begin() + (part - 1) * PART_MIB * MIB + 10);
        emulator().control("POST", "/faults",
                           {{"method", "PUT"},
                            {"pathRegex", "^/qv-emulator-objects/"},
                            {"bodyContains", mark},
                            {"count", 1000},
                            {"hold", "later parts"},
                            {"status", 503}});
    }
    std::ofstream((job.work / "data" / FILE_NAME).string(), std::ios::binary) << job.content;
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return !storedParts(start).empty(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.kill();
    BOOST_REQUIRE(!storedParts(start).count(3));
    const json first = createBodyOf(start);
    BOOST_REQUIRE(!first.is_null());
    BOOST_REQUIRE_EQUAL(first.at("recipe").at("cryptoMethod"), "CryptoNone");

    const fs::path file = job.work / "data" / FILE_NAME;
    struct stat before {};
    BOOST_REQUIRE_EQUAL(::stat(file.c_str(), &before), 0);
    std::memset(job.content.data() + job.content.size() - 70000, '%', 70000);
    std::ofstream(file.string(), std::ios::binary) << job.content;
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    BOOST_REQUIRE_EQUAL(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    emulator().control("DELETE", "/faults");
    const auto since = emulator().lastSeq();
    job.daemon = std::make_unique<Process>(job.home, std::vector<std::string>{"-b", "-c", job.home.configDir().string()});
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.daemon.reset();

    // Read back with the key of the last create request for the file, whichever start sent it.
    const json second = createBodyOf(since);
    BOOST_TEST(!second.is_null());
    BOOST_TEST((restoredContent(*id, second.is_null() ? first : second) == job.content));
}

// The store holds the first completion silent beyond the 5 s a part may go without progress, then
// joins the parts and cuts its answer: the daemon waits for it, asks the store, and commits the
// object once: one create, each part once, one completion, nothing aborted or left open.
BOOST_AUTO_TEST_CASE(a_completion_held_long_whose_answer_is_cut_commits_once)
{
    KilledJob job("completion-held", 2 * PART_MIB * MIB + 1234);
    emulator().control("POST", "/faults",
                       {{"method", "POST"}, {"pathRegex", "^/qv-emulator-objects/"}, {"skip", 1}, {"count", 1},
                        {"delayMs", 15000}, {"dropAfter", 0}});
    const auto start = emulator().lastSeq();
    job.start(start);
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(start)).has_value(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.daemon.reset();
    emulator().control("DELETE", "/faults");

    std::size_t creates = 0;
    for (const auto& create : callsOf(start, "POST", "/files"))
        creates += create.at("json").at("qfsObject").at("name") == FILE_NAME;
    BOOST_TEST(creates == 1u);
    BOOST_TEST(partRequests(start) == 3u);
    BOOST_TEST(storedParts(start) == (std::set<int>{1, 2, 3}), boost::test_tools::per_element());
    BOOST_TEST(completions(start) == 1u);
    BOOST_TEST(heads(start) >= 1u);
    BOOST_TEST(commits(start) == 1u);
    for (const auto& call : emulator().callsSince(start))
        BOOST_TEST(call.at("method") != "DELETE", call.at("path"));
    checkNothingOpen(start);
    BOOST_TEST((restoredContent(*id, createBodyOf(start)) == job.content));
}

// The service answers the commit with 500 until the daemon is killed; the store holds the whole
// object. The next start sends the commit alone: no create, no part, no completion.
BOOST_AUTO_TEST_CASE(a_commit_refused_until_the_daemon_is_killed_is_all_the_next_start_sends)
{
    KilledJob job("commit-refused", 2 * PART_MIB * MIB + 2345);
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", "^/files/[0-9]+$"}, {"status", 500}, {"count", 1000}});
    const auto start = emulator().lastSeq();
    job.start(start);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return commits(start) >= 1; }, std::chrono::seconds(180)), job.home.log());
    job.daemon.reset();
    BOOST_REQUIRE(!committedId(start));
    BOOST_REQUIRE_EQUAL(storedParts(start).size(), 3u);
    const json created = createBodyOf(start);
    BOOST_REQUIRE(!created.is_null());

    emulator().control("DELETE", "/faults");
    const auto since = emulator().lastSeq();
    job.daemon = std::make_unique<Process>(job.home, std::vector<std::string>{"-b", "-c", job.home.configDir().string()});
    std::optional<std::int64_t> id;
    BOOST_REQUIRE_MESSAGE(eventually([&] { return (id = committedId(since)).has_value(); }, std::chrono::seconds(180)),
                          job.home.log());
    job.daemon.reset();

    BOOST_TEST(createBodyOf(since).is_null());
    BOOST_TEST(partRequests(since) == 0u);
    BOOST_TEST(completions(since) == 0u);
    BOOST_TEST((restoredContent(*id, created) == job.content));
}

// An orderly stop (the desktop's DELETE /rest/process, as for a restart with changed options)
// comes while the service holds the commit: the daemon ends once the commit is recorded, and the
// next start sends nothing of the file again (no create, no part, no commit); the object restores
// byte for byte.
BOOST_AUTO_TEST_CASE(an_orderly_stop_during_a_commit_ends_once_the_commit_is_recorded)
{
    KilledJob job("stop-commit", 2 * PART_MIB * MIB + 3456, "Auto", {{"WebUIPort", "0"}});
    emulator().control("POST", "/faults",
                       {{"method", "PUT"}, {"pathRegex", "^/files/[0-9]+$"}, {"hold", "commit"}});
    const auto start = emulator().lastSeq();
    job.start(start);
    const int port = routesPort(job.home);
    BOOST_REQUIRE_MESSAGE(eventually([&] { return commits(start) >= 1; }, std::chrono::seconds(180)),
                          job.home.log());
    BOOST_TEST_REQUIRE(localCall(job.home, port, "DELETE", "/rest/process").status == 204);
    // The commit is let go once the daemon has said it waits for it, or has ended without.
    const std::string waits = "The process ends once the commits under way are recorded (1 of them;";
    BOOST_TEST(eventually([&] { return job.home.logCount(waits) == 1 || !job.daemon->running(); },
                          std::chrono::seconds(60)),
               job.home.log());
    emulator().control("POST", "/faults/release", {{"hold", "commit"}});
    BOOST_TEST_REQUIRE(job.daemon->waitForExit(std::chrono::seconds(60)) == 0, job.home.log());
    job.daemon.reset();
    emulator().control("DELETE", "/faults");
    const auto id = committedId(start);
    BOOST_REQUIRE(id);
    const json created = createBodyOf(start);
    BOOST_REQUIRE(!created.is_null());
    // Recorded before the end: the mirror knows the object, and no upload record is left, which the
    // next upload of the file would resume with the commit alone, as a version of its own.
    BOOST_TEST(job.home.logCount(
                   fmt::format("Uploaded new file {} -> ", (job.work / "data" / FILE_NAME).string())) == 1,
               job.home.log());
    BOOST_TEST(uploadRecords(job.home) == "0");

    // The job runs again on the next daemon and finds the file in the cloud.
    const auto since = emulator().lastSeq();
    const int runsBefore = job.home.logCount("Backup job 'Killed' complete");
    job.daemon = std::make_unique<Process>(
        job.home, std::vector<std::string>{"-b", "-c", job.home.configDir().string()});
    job.home.queueAction(ACTION_START_BACKUP, job.jobId);
    BOOST_REQUIRE_MESSAGE(
        job.home.waitForLog("Backup job 'Killed' complete", runsBefore + 1, std::chrono::seconds(180)),
        job.home.log());
    job.daemon.reset();
    BOOST_TEST(createBodyOf(since).is_null());
    BOOST_TEST(partRequests(since) == 0u);
    BOOST_TEST(commits(since) == 0u);
    BOOST_TEST(uploadRecords(job.home) == "0");
    BOOST_TEST((restoredContent(*id, created) == job.content));
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test::resume_kill
