// Uploads one large sparse file (1 GiB and 123 bytes by default, or the GiB given as the first
// argument) into the local cloud emulator while the store holds the first completion silent for
// 15 s (or the milliseconds given as the second argument), longer than a part may go without
// progress. Prints the time and throughput, the requests each step took (one create, each part
// once, one completion, one commit, nothing aborted), the uploads left open, and whether the object
// restored with the Downloader equals the file byte for byte. Needs the test build's emulator
// support (QV_BUILD_TESTS) and is run by hand:
//   build/<dir>/bench/bench_large_file_commit [GiB] [hold ms]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "common/ClientSignIn.h"
#include "common/EmulatorFixture.h"
#include "core/AccountInfo.h"
#include "core/Downloader.h"
#include "core/MultiThreadExecutor.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Uploader.h"
#include "core/WatchDog.h"

namespace fs = boost::filesystem;

namespace qv::test {
// The test support's shared emulator accessor, which this program does not use.
Emulator& emulator()
{
    std::abort();
}
} // namespace qv::test

namespace {

// The account is created with this pair and then signed in with it, so both uses must stay the
// same.
constexpr const char* EMAIL = "bench-large@example.com";
constexpr const char* PASSWORD = "bench secret";
constexpr std::uint64_t GIB = 1ULL << 30;
// Tells requests to the object store from those to the cloud API in countCalls, and selects the
// store's requests for the delay in main.
constexpr const char* BUCKET_PATH = "/qv-emulator-objects/";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file of `size` zero bytes that takes no room on disk.
void makeSparse(const fs::path& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Growing an empty file with ftruncate leaves a hole that reads back as zeros, which is what
    // allZeros later expects of the restored copy.
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0)
        throw std::runtime_error("Cannot make " + path.string());
    ::close(fd);
}

// Whether the file holds exactly `size` zero bytes.
bool allZeros(const fs::path& path, std::uint64_t size)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t seen = 0;
    // The last read comes up short and puts the stream in a failed state, but its bytes are still
    // checked before the loop tests it. 1 GiB and 123 bytes takes 1024 full blocks and one of 123
    // bytes.
    while (in) {
        in.read(block.data(), std::streamsize(block.size()));
        const auto got = std::size_t(in.gcount());
        for (std::size_t i = 0; i < got; ++i)
            if (block[i] != 0)
                return false;
        seen += got;
    }
    // Catches a file that is all zeros but too short or too long, and one that could not be
    // opened, where `seen` stays 0.
    return seen == size;
}

// Requests by kind, as the emulator logged them. main requires exactly one create, completion and
// commit and no abort; parts and heads are only printed.
struct Counts {
    std::size_t creates = 0;
    std::size_t parts = 0;
    std::size_t completions = 0;
    std::size_t heads = 0;
    std::size_t aborts = 0;
    std::size_t commits = 0;
};

// Sorts the calls logged after `since` by method and path. Each test adds 0 or 1, and a call that
// fits none is left out.
Counts countCalls(qv::test::Emulator& emu, std::int64_t since)
{
    Counts counts;
    for (const auto& call : emu.callsSince(since)) {
        const std::string method = call.at("method");
        const std::string path = call.at("path");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        const bool store = path.rfind(BUCKET_PATH, 0) == 0;
        counts.creates += method == "POST" && path == "/files";
        counts.parts += store && method == "PUT" && path.find("partNumber=") != std::string::npos;
        // The uploadId sets a completion apart from the store POST that opens the upload, which is
        // not counted here.
        counts.completions += store && method == "POST" && path.find("uploadId=") != std::string::npos;
        counts.heads += store && method == "HEAD";
        counts.aborts += store && method == "DELETE";
        // A commit is a PUT to /files/ followed by digits alone; 7 is the length of that prefix.
        // "/files/42" counts, "/files/42/x" does not.
        counts.commits += method == "PUT" && path.rfind("/files/", 0) == 0 &&
                          path.find_first_not_of("0123456789", 7) == std::string::npos;
    }
    return counts;
}

} // namespace

// Exits with 0 only if the upload succeeded, the restored file matches, the request counts are as
// expected and no upload is left open.
int main(int argc, char** argv)
{
    using namespace qv;
    // The extra 123 bytes keep the size off a round boundary: an argument of 2 gives 2147483771
    // bytes.
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1) * GIB + 123;
    // A hold of 0 installs no delay at all, for a run to compare with.
    const long holdMs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 15000;
    const fs::path scratch = fs::temp_directory_path() / fs::unique_path("qv-bench-large-%%%%-%%%%");
    for (const char* dir : {"var", "tmp", "log", "tree", "restored"})
        fs::create_directories(scratch / dir);
    // The block below ends the emulator's lifetime before the scratch directory is removed.
    int code = 0;
    {
        test::Emulator emu;
        emu.control("POST", "/accounts", {{"email", EMAIL}, {"password", PASSWORD}});
        // The file limit bounds the first argument: 63 fits, while 64 would exceed it by the extra
        // 123 bytes.
        emu.control("POST", fmt::format("/accounts/{}/quota", EMAIL),
                    {{"capacity", 100 * GIB}, {"maxFileLength", 64 * GIB}});
        try {
            test::signInClient(emu, {.program = "bench_large_file_commit",
                                     .email = EMAIL,
                                     .password = PASSWORD,
                                     .hostName = "benchhost",
                                     .varDir = scratch / "var",
                                     .tmpDir = scratch / "tmp",
                                     .moreRunArgs = {"LogDir=" + (scratch / "log").string()}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        svc<AccountInfo>()->updateInfo(true);
        const fs::path file = scratch / "tree" / "large.bin";
        makeSparse(file, size);
        // The folder has to exist before its metadata is asked for; the last entry returned is
        // then given to the uploader along with the file.
        emu.control("POST", fmt::format("/accounts/{}/tree", EMAIL), {{"path", "/bench"}});
        const auto along = rest::getFileMetadata(QFSObject::Path("/bench"));
        // The store's POSTs: the create goes through, the completion is held silent.
        if (holdMs > 0)
            emu.control("POST", "/faults",
                        {{"method", "POST"}, {"pathRegex", std::string("^") + BUCKET_PATH}, {"skip", 1},
                         {"count", 1}, {"delayMs", holdMs}});
        // Taken after the setup, so that the requests for the account, sign-in and folder stay out
        // of the counts.
        const auto since = emu.lastSeq();

        const auto uploader = Uploader::create();
        std::promise<void> uploaded;
        // Connected before the upload starts, or a quick completion could go unnoticed and the
        // wait below would never end.
        uploader->signalComplete.connect([&](const Uploader::Ptr&) { uploaded.set_value(); });
        const auto started = std::chrono::steady_clock::now();
        uploader->upload(file, along.back());
        uploaded.get_future().wait();
        // Includes the time the completion was held, so the throughput printed is lower than the
        // plain transfer rate. 1 GiB in 20 s, 15 of them held, shows as about 54 MB/s.
        const double seconds = secondsSince(started);
        emu.control("DELETE", "/faults");
        // Counted before the restore begins, so the downloader's own requests do not mix with the
        // upload's.
        const Counts counts = countCalls(emu, since);
        std::printf("uploaded %.3f GiB in %.1fs: %.1f MB/s (completion held %ld ms)\n", double(size) / double(GIB),
                    seconds, double(size) / 1e6 / seconds, holdMs);
        std::printf("requests: %zu create, %zu parts, %zu completions, %zu HEAD, %zu aborts, %zu commits\n",
                    counts.creates, counts.parts, counts.completions, counts.heads, counts.aborts, counts.commits);
        // Read before the restore as well; an entry here is an upload that was neither completed
        // nor aborted, and it fails the run below.
        const auto open = emu.control("GET", "/objectstore/uploads");
        std::printf("uploads left open in the store: %zu\n", open.size());
        if (uploader->getError()) {
            std::fprintf(stderr, "the upload failed\n");
            code = 1;
        } else {
            // Works on a copy, so pointing it at the restore folder leaves the uploader's object
            // as it was.
            QFSObject object = *uploader->getObject();
            object.setLocalPath(scratch / "restored" / "large.bin");
            const auto downloader = Downloader::create();
            std::promise<void> restored;
            downloader->signalFinished.connect([&](const Downloader::Ptr&) { restored.set_value(); });
            const auto restoreStarted = std::chrono::steady_clock::now();
            downloader->download(object);
            restored.get_future().wait();
            const double restoreSeconds = secondsSince(restoreStarted);
            // Looks the file up by name anywhere under the folder instead of assuming its exact
            // place. The path stays empty if nothing was restored.
            fs::path restoredFile;
            for (const auto& entry : fs::recursive_directory_iterator(scratch / "restored"))
                if (entry.path().filename() == "large.bin")
                    restoredFile = entry.path();
            if (const auto error = downloader->getError()) {
                try {
                    // The error is held as an exception pointer, so it has to be thrown again to
                    // get at its message.
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "the restore failed: %s\n", e.what());
                }
            }
            // The source is all zeros, so checking for zeros and the exact length amounts to a
            // full comparison without reading the source. The earlier tests keep allZeros from
            // running on a failed or missing restore.
            const bool equal = !downloader->getError() && !restoredFile.empty() && allZeros(restoredFile, size);
            std::printf("restored in %.1fs: %s\n", restoreSeconds, equal ? "equal byte for byte" : "DIFFERENT");
            if (!equal || counts.creates != 1 || counts.completions != 1 || counts.commits != 1 || counts.aborts ||
                !open.empty())
                code = 1;
        }
        // Both services are stopped while the emulator still exists, since it goes away at the end
        // of this block.
        svc<MultiThreadExecutor>()->shutdown();
        svc<WatchDog>()->shutdown();
    }
    boost::system::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup cannot change the
    // result.
    fs::remove_all(scratch, ignored);
    return code;
}
