// Uploads a generated tree into the local cloud emulator and prints MB/s, files/s, peak memory,
// how many times each compressible byte went through LZMA, and where the time went (preparation
// passes, create requests, content transfer, commits) as the uploader's own timers report it.
// The tree (about 400 MB by default, or the MB given as the first argument): half text files
// (".txt", compressed), half random files, and 2,000 files of 4 KiB in 20 folders. Everything
// lives in a private temporary folder, removed at the end. Needs the test build's emulator
// support (QV_BUILD_TESTS) and is run by hand: build/<dir>/bench/bench_upload_tree [MB].
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include "common/ClientSignIn.h"
#include "common/EmulatorFixture.h"
#include "core/AccountInfo.h"
#include "core/Log.h"
#include "core/MultiThreadExecutor.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Signals.h"
#include "core/Uploader.h"
#include "core/WatchDog.h"

namespace fs = boost::filesystem;

namespace qv::test {
// The test support's shared emulator accessor, which this program does not use.
Emulator& emulator()
{
    // The function has to return a reference and there is no emulator here to return, so a stray
    // call ends the program.
    std::abort();
}
} // namespace qv::test

namespace {

constexpr const char* EMAIL = "bench@example.com";
constexpr const char* PASSWORD = "bench secret";
// Decimal megabyte, used both to size the files and to print the figures, so the MB/s values count
// 1,000,000 bytes and not 1 MiB.
constexpr std::uint64_t MB = 1000000;

// The content depends only on the seed, size and kind, so each run with the same argument uploads
// the same bytes. A size of 0 leaves an empty file.
void writeFile(const fs::path& path, std::uint64_t size, bool text, unsigned seed)
{
    static constexpr char letters[] = "etaoin shrdlucmfwypvbgkqjxz\n,.ETAOINSHRDLU0123456789etaoinshrdlu ";
    std::mt19937_64 generator(seed);
    std::ofstream out(path.string(), std::ios::binary);
    std::vector<char> block(1 << 16);
    for (std::uint64_t written = 0; written < size;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const auto value = generator();
            for (std::size_t b = 0; b < 8; ++b) {
                // Each 64-bit draw yields eight bytes, lowest first. For text, the low six bits
                // are multiplied by the top two and divided by 3, which gives an index from 0 to
                // 63: 0xC5 gives 5 * 3 / 3 = 5, the letter n, and 0x45 gives 5 * 1 / 3 = 1, the
                // letter t. Bytes below 0x40 multiply by 0 and always give e.
                const auto byte = static_cast<unsigned char>(value >> (8 * b));
                // Skewed letters compress about as well as prose does.
                block[i + b] = text ? letters[(byte & 0x3f) * (byte >> 6) / 3 % 64] : char(byte);
            }
        }
        // A whole block is generated each time, but the last write is cut to what is left: a
        // 4,096-byte file uses only the start of its 65,536-byte block.
        const std::uint64_t take = std::min<std::uint64_t>(block.size(), size - written);
        out.write(block.data(), std::streamsize(take));
        written += take;
    }
}

struct Tree {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    // Bytes in the text files only; main divides the bytes LZMA read by this.
    std::uint64_t compressible = 0;
};

Tree makeTree(const fs::path& root, std::uint64_t totalMb)
{
    Tree tree;
    // Eight big files share the requested size: 400 MB gives 50,000,000 bytes each, four text and
    // four random. The small files come on top, adding 2,000 * 4,096 = 8,192,000 bytes.
    const std::uint64_t bigSize = totalMb * MB / 8;
    for (unsigned i = 0; i < 4; ++i) {
        fs::create_directories(root / "text");
        fs::create_directories(root / "random");
        writeFile(root / "text" / fmt::format("t{}.txt", i), bigSize, true, i);
        writeFile(root / "random" / fmt::format("r{}.bin", i), bigSize, false, 100 + i);
        tree.bytes += 2 * bigSize;
        tree.compressible += bigSize;
        tree.files += 2;
    }
    for (unsigned i = 0; i < 2000; ++i) {
        const auto folder = root / "small" / fmt::format("f{:02}", i % 20);
        fs::create_directories(folder);
        // The seed ranges 0 to 3, 100 to 103 and 1000 to 2999 do not overlap, so no two files are
        // generated from the same seed.
        writeFile(folder / fmt::format("s{}.bin", i), 4096, false, 1000 + i);
        tree.bytes += 4096;
        ++tree.files;
    }
    return tree;
}

// Seconds per uploader timer, summed from its TRACE lines.
class Timers {
public:
    Timers()
        : m_connection(qv::logs::addDefaultLog.connect([this](const qv::LogEntry& entry) { take(entry.message()); }))
    {
    }

    void print() const
    {
        std::lock_guard lock(m_mutex);
        std::printf("time in steps (summed over parallel uploads): passes %.1fs, create %.1fs, transfer %.1fs, "
                    "commit %.1fs\n",
                    m_prepared, m_created, m_put, m_finalized);
    }

private:
    // Takes a message that starts with "Upload " and ends in "s", picks the total by the step's
    // wording, and adds the number after the last " in ". For example, "Upload x prepared in 1.5s"
    // adds 1.5 to m_prepared. Changing the wording of the uploader's messages would silently leave
    // a total at zero.
    void take(const std::string& message)
    {
        // The last match is used because a file name earlier in the message may itself contain "
        // in ".
        const auto in = message.rfind(" in ");
        if (message.rfind("Upload ", 0) != 0 || in == std::string::npos || message.back() != 's')
            return;
        double* total = nullptr;
        if (message.find(" prepared in ") != std::string::npos)
            total = &m_prepared;
        else if (message.find(" created on service in ") != std::string::npos)
            total = &m_created;
        else if (message.find(" put on s3 in ") != std::string::npos)
            total = &m_put;
        else if (message.find(" finalized on service on s3 in ") != std::string::npos)
            total = &m_finalized;
        if (!total)
            return;
        // Skips the four characters of " in "; strtod then stops at the unit letter.
        const double seconds = std::strtod(message.c_str() + in + 4, nullptr);
        // Parallel uploads may log at the same time, so the addition is locked; the parsing above
        // works on locals and needs no lock.
        std::lock_guard lock(m_mutex);
        *total += seconds;
    }

    mutable std::mutex m_mutex;
    double m_prepared = 0;
    double m_created = 0;
    double m_put = 0;
    double m_finalized = 0;
    // Declared last so that the totals and the mutex exist before the first message can arrive,
    // and so that the slot is disconnected before they are destroyed.
    boost::signals2::scoped_connection m_connection;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace qv;
    const std::uint64_t totalMb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
    const fs::path scratch = fs::temp_directory_path() / fs::unique_path("qv-bench-upload-%%%%-%%%%");
    fs::create_directories(scratch / "var");
    fs::create_directories(scratch / "tmp");
    fs::create_directories(scratch / "log");
    int code = 0;
    {
        // The inner block destroys the emulator and the uploader before the scratch folder is
        // removed below.
        test::Emulator emu;
        emu.control("POST", "/accounts", {{"email", EMAIL}, {"password", PASSWORD}});
        // Room for 100 GB in total and 10 GB per file. As a big file is an eighth of the requested
        // size, an argument above 80,000 MB would exceed the file limit.
        emu.control("POST", fmt::format("/accounts/{}/quota", EMAIL),
                    {{"capacity", 100ULL * 1000 * MB}, {"maxFileLength", 10ULL * 1000 * MB}});
        try {
            test::signInClient(emu, {.program = "bench_upload_tree",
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
        Uploader::installFolderCreator();

        std::printf("generating a tree of about %llu MB ...\n", static_cast<unsigned long long>(totalMb));
        const Tree tree = makeTree(scratch / "tree", totalMb);
        // The target folder must exist in the cloud before its metadata is fetched; the last entry
        // returned is what the upload gets as its destination.
        emu.control("POST", fmt::format("/accounts/{}/tree", EMAIL), {{"path", "/bench"}});
        const auto along = rest::getFileMetadata(QFSObject::Path("/bench"));
        // Connected after sign-in and tree generation, just before the upload, so earlier messages
        // add nothing to the totals.
        const Timers timers;

        const auto uploader = Uploader::create();
        std::promise<void> done;
        // Connected before the upload starts, so a quick completion cannot be missed. The promise
        // accepts one value only, so the signal must fire once per run.
        uploader->signalComplete.connect([&](const Uploader::Ptr&) { done.set_value(); });
        const auto started = std::chrono::steady_clock::now();
        uploader->recursiveUpload(scratch / "tree", along.back());
        done.get_future().wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("uploaded %llu files, %.1f MB in %.1fs: %.1f MB/s, %.0f files/s\n",
                    static_cast<unsigned long long>(tree.files), double(tree.bytes) / MB, seconds,
                    double(tree.bytes) / MB / seconds, double(tree.files) / seconds);
        // Linux reports ru_maxrss in KiB, hence the factor 1024. It is the peak of the whole
        // process so far, tree generation included.
        std::printf("peak memory (max RSS): %.1f MB\n", double(usage.ru_maxrss) * 1024 / MB);
        // A ratio of 1.00 means LZMA read as many bytes as the text files hold; 2.00 means twice
        // as many. An argument of 0 makes the text files empty, and the ratio is then printed as 0
        // instead of dividing by zero.
        std::printf("LZMA read %.1f MB of %.1f MB compressible: each byte compressed %.2f times\n",
                    double(Uploader::lzmaInputBytes()) / MB, double(tree.compressible) / MB,
                    tree.compressible ? double(Uploader::lzmaInputBytes()) / double(tree.compressible) : 0.0);
        timers.print();
        // The figures are printed even after a failed upload; only the exit code and this message
        // tell the two cases apart.
        if (uploader->getError()) {
            std::fprintf(stderr, "the upload failed\n");
            code = 1;
        }
        // Both services are stopped while the emulator and the timers still exist.
        svc<MultiThreadExecutor>()->shutdown();
        svc<WatchDog>()->shutdown();
    }
    // With an error code, a failed removal does not throw, and the exit code still reflects the
    // upload.
    boost::system::error_code ignored;
    fs::remove_all(scratch, ignored);
    return code;
}
