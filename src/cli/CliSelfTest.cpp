/*
 * Proves that the cloud works end to end by sending a random file up, finding it, fetching it back
 * and comparing bytes. Each step of selftest throws a short message on failure, and one handler at
 * the end prints it and returns 1. What the run creates is recorded in a shared TestInfo as it
 * appears, and a slot on applicationShutdown removes it later. Separately, unittest passes the
 * command-line words on to a runner that must have been registered beforehand through
 * provideUnitTests.
 */
#include "cli/CliSelfTest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2.hpp>

#include "cli/CliListing.h"
#include "cli/CliRuntime.h"
#include "cli/CliTransfer.h"
#include "core/ClientInfo.h"
#include "core/Downloader.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "utils/Error.h"
#include "utils/FileUtil.h"

namespace qv::cli {

namespace {

namespace fs = boost::filesystem;

constexpr int SELFTEST_NUMBERS = 500;
constexpr std::chrono::minutes SELFTEST_TRANSFER_LIMIT{1};

// What the self-test leaves behind, removed when the process ends: a private folder (a fixed
// name in a shared temporary folder could be taken first by someone else) with the test file and
// the downloaded copy, and the uploaded object.
struct TestInfo {
    Path folder;
    Path file;
    std::optional<QFSObject> object;

    void cleanup()
    {
        // The error_code overload keeps a failed local removal from throwing, so the cloud object
        // still gets its turn.
        boost::system::error_code ignored;
        if (!folder.empty())
            fs::remove_all(folder, ignored);
        if (!object)
            return;
        // Purging is tried first and the trash only when that request throws. The first request
        // that succeeds ends the cleanup; the error below is logged only after both have failed.
        for (const auto state : {QFSObject::LOCAL_DELETED_PURGED, QFSObject::TRASH}) {
            try {
                object->setState(state);
                rest::putFileMetadataState(*object);
                return;
            } catch (const std::exception&) {
            }
        }
        QV_ERROR("Test delete in the cloud failed");
    }
};

// Each percent sign becomes a random hexadecimal digit. create_directory returns false when the
// folder already exists, and that is an error here, so a folder made by someone else is not
// adopted.
Path makePrivateFolder(const Path& parent)
{
    const Path folder = parent / fs::unique_path("selftest-%%%%-%%%%-%%%%");
    if (!fs::create_directory(folder))
        QV_THROW(std::runtime_error("Test create random file failed"));
    fs::permissions(folder, fs::owner_all);
    return folder;
}

std::string readAll(const Path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRandomFile(const Path& file)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    if (!out)
        QV_THROW(std::runtime_error("Test create random file failed"));
    std::srand(unsigned(std::time(nullptr)));
    // The numbers are written without separators, so the file holds at least 500 bytes, one digit
    // per number at the least.
    for (int i = 0; i < SELFTEST_NUMBERS; ++i)
        out << std::rand();
    // Closed before the check because buffered data may reach the disk only now; a full disk would
    // otherwise go unnoticed.
    out.close();
    if (!out)
        QV_THROW(std::runtime_error("Test can't properly write random file"));
}

UnitTestRunner unitTestRunner = nullptr;

} // namespace

void provideUnitTests(UnitTestRunner runner)
{
    unitTestRunner = runner;
}

// For the words "app -v cli unittest fast", the scan stops at index 2, the copy starts at 3, and
// the runner gets "unittest" and "fast" with a count of 2. When "cli" is absent or is the last
// word, nothing is left to run and the result is 1.
int unittest(const CliArgs& args)
{
    if (!unitTestRunner) {
        std::fputs("No built-in tests are present in this build\n", stderr);
        return 1;
    }
    // From the command word on: options before "cli" would shift a fixed offset.
    int first = 0;
    while (first < args.argc && std::strcmp(args.argv[first], "cli") != 0)
        ++first;
    ++first;
    std::vector<char*> words;
    for (int i = first; i < args.argc; ++i)
        words.push_back(const_cast<char*>(args.argv[i]));
    if (words.empty())
        return 1;
    const int count = int(words.size());
    // The list ends with a null pointer like the argv of main; count was taken before, so it
    // leaves the null out.
    words.push_back(nullptr);
    return unitTestRunner(count, words.data());
}

int selftest()
{
    // Shared with the shutdown slot, which outlives this function and needs the paths and the
    // object after it has returned.
    auto info = std::make_shared<TestInfo>();
    // Connected before the first step, so a run that fails halfway still removes what it had
    // recorded by then.
    applicationShutdown.connect([info](bool) { info->cleanup(); });
    try {
        // The credentials are in the settings file, which only a start-up that reads it sees.
        if (!simpleInit(true))
            QV_THROW(std::runtime_error("Test init failed"));
        // The temporary folder rather than the application root, which may be "/" or read-only.
        info->folder = makePrivateFolder(svc<SettingsManager>()->getTmpDir(true));
        info->file = info->folder / fmt::format("autoupgrade{}.tmp.txt", svc<ClientInfo>()->getVersionExt());
        const Path downloadFolder = info->folder / "download";
        writeRandomFile(info->file);

        const auto root = svc<QFSObjectSource>()->createDirectoryAndParents("/", true, {});
        if (!root)
            QV_THROW(std::runtime_error("Test upload failed"));
        std::shared_ptr<Uploader> uploaded;
        try {
            uploaded = uploadAndWait(util::canonical(info->file), *root, false, {}, SELFTEST_TRANSFER_LIMIT);
        } catch (const TransferTimeout&) {
            QV_THROW(std::runtime_error("Test timeout"));
        } catch (const std::exception& e) {
            // The cause goes to the log only; the console gets the short message thrown next.
            QV_ERROR("Test upload failed: {}", e.what());
            QV_THROW(std::runtime_error("Test upload failed"));
        }
        const auto object = uploaded->getObject();
        if (object)
            info->object = svc<QFSObjectSource>()->findInCloud(object->getTrunkPath(), {.selection = SelectionTypes::PREFER_FILE}, false);
        if (!info->object)
            QV_THROW(std::runtime_error("Test find object failed"));

        // The round trip counts only when the same bytes come back.
        fs::create_directory(downloadFolder);
        // A fresh object carrying just the cloud path and the target folder, so the download
        // cannot pick up the path of the original test file.
        QFSObject copy;
        copy.setTrunkPath(info->object->getTrunkPath());
        copy.setLocalPath(downloadFolder);
        Path arrived;
        try {
            // Where the file landed is read from the downloader's own object, since copy names
            // only the folder.
            arrived = downloadAndWait(copy, SELFTEST_TRANSFER_LIMIT)->getObject().getLocalPath();
        } catch (const TransferTimeout&) {
            QV_THROW(std::runtime_error("Test timeout"));
        }
        if (readAll(arrived) != readAll(info->file))
            QV_THROW(std::runtime_error("Test downloaded content differs"));
        println("Self test passed");
        return 0;
    } catch (const std::exception& e) {
        println("{}", rest::describeError(e));
        return 1;
    }
}

} // namespace qv::cli
