/*
 * Moves a log that has outgrown its limit into numbered xz archives beside it. `rotateLogFile`
 * first has `shiftArchives` free number 1 if that archive is full, then `appendCompressed` adds
 * the log there as a further xz stream, and only then is the log emptied. That order matters: the
 * text leaves the log only after the archive has been synced to disk. A failing step hands back a
 * `std::error_code`, which stops the steps after it.
 */
#include "core/LogRotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <lzma.h>

#include "utils/Error.h"
#include "utils/FileDescriptor.h"

namespace qv::logs {

namespace {

constexpr std::uint32_t XZ_PRESET = 2;
constexpr std::size_t XZ_BUFFER_SIZE = 16384;

// Call it right after the failing system call, before anything else can change errno.
std::error_code lastError()
{
    return {errno, std::system_category()};
}

// Frees the encoder's memory on every way out of `compress`. Copying is off because two copies
// would both end the same encoder.
class LzmaStream {
public:
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&stream); }
    lzma_stream stream = LZMA_STREAM_INIT;
};

std::error_code writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return lastError();
        // write may take only part: of 16384 bytes it may accept 10000, and the next turn sends
        // the other 6384.
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

std::error_code lzmaError(lzma_ret ret)
{
    return custom_error_code(fmt::format("xz compression failed ({})", int(ret)), int(ret));
}

// Encodes everything readable from `in` as one xz stream written to `out`.
std::error_code compress(int in, int out)
{
    LzmaStream lzma;
    if (lzma_ret ret = lzma_easy_encoder(&lzma.stream, XZ_PRESET, LZMA_CHECK_CRC64); ret != LZMA_OK)
        return lzmaError(ret);
    std::array<std::uint8_t, XZ_BUFFER_SIZE> input{};
    std::array<std::uint8_t, XZ_BUFFER_SIZE> output{};
    lzma_action action = LZMA_RUN;
    lzma.stream.next_out = output.data();
    lzma.stream.avail_out = output.size();
    for (;;) {
        // Reads only once the encoder has used up the last input. A read of 0 bytes switches to
        // LZMA_FINISH, after which nothing more is read and the encoder is called until it reports
        // the stream's end.
        if (lzma.stream.avail_in == 0 && action == LZMA_RUN) {
            const ssize_t n = ::read(in, input.data(), input.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return lastError();
            lzma.stream.next_in = input.data();
            lzma.stream.avail_in = std::size_t(n);
            if (n == 0)
                action = LZMA_FINISH;
        }
        const lzma_ret ret = lzma_code(&lzma.stream, action);
        // Written when the buffer is full, or partly filled at the end: with 16000 of 16384 bytes
        // still free, 384 are written. This must come before the return below, or the stream would
        // lose its tail.
        if (lzma.stream.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (auto ec = writeAll(out, output.data(), output.size() - lzma.stream.avail_out))
                return ec;
            lzma.stream.next_out = output.data();
            lzma.stream.avail_out = output.size();
        }
        if (ret == LZMA_STREAM_END)
            return {};
        if (ret != LZMA_OK)
            return lzmaError(ret);
    }
}

// Appends `path` compressed to `archive`; on failure the archive is cut back to its old size, so
// that a half-written stream never corrupts the archives that are already there. The archive
// gets the live file's permissions: a private net log stays private once archived.
std::error_code appendCompressed(const std::string& path, const std::string& archive)
{
    const util::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return lastError();
    struct stat live {};
    if (::fstat(in.get(), &live) != 0)
        return lastError();
    const mode_t mode = live.st_mode & 0777;
    const util::FileDescriptor out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
    if (!out)
        return lastError();
    struct stat before {};
    if (::fstat(out.get(), &before) != 0)
        return lastError();
    // The mode given to open counts only for a new file and is narrowed by the umask, so an
    // archive with other permissions is set here, before any log text goes in.
    if ((before.st_mode & 0777) != mode && ::fchmod(out.get(), mode) != 0)
        return lastError();
    std::error_code ec = compress(in.get(), out.get());
    if (!ec && ::fsync(out.get()) != 0)
        ec = lastError();
    if (ec && ::ftruncate(out.get(), before.st_size) != 0)
        std::fprintf(stderr, "%s: cannot restore archive size\n", archive.c_str());
    return ec;
}

// Makes room for a new first archive once the current one is full; nothing is deleted.
std::error_code shiftArchives(const std::string& path, std::int64_t limit)
{
    std::error_code ec;
    const std::string first = archivePath(path, 1);
    if (!std::filesystem::exists(first, ec))
        return ec;
    const auto size = std::filesystem::file_size(first, ec);
    // The limit applies to the compressed size, and an archive exactly at it still takes another
    // stream.
    if (ec || std::int64_t(size) <= limit)
        return ec;
    int free = 1;
    while (std::filesystem::exists(archivePath(path, free), ec))
        ++free;
    if (ec)
        return ec;
    // Goes from the first free number down, so no rename lands on an existing archive. With 001
    // and 002 present, `free` is 3: 002 becomes 003, then 001 becomes 002.
    for (int k = free; k >= 2; --k) {
        std::filesystem::rename(archivePath(path, k - 1), archivePath(path, k), ec);
        if (ec)
            return ec;
    }
    return {};
}

} // namespace

std::string replaceExtension(const std::string& path, const std::string& extension)
{
    return std::filesystem::path(path).replace_extension(extension).string();
}

std::string netLogPath(const std::string& logPath)
{
    const std::string ext = std::filesystem::path(logPath).extension().string();
    // "app" and "app.log" both give "app.netlog", while "app.batchlog" gives
    // "app.batchlog.netlog".
    if (ext.empty() || ext == ".log")
        return replaceExtension(logPath, "netlog");
    return replaceExtension(logPath, ext.substr(1) + ".netlog");
}

std::string archivePath(const std::string& path, int number)
{
    std::string ext = std::filesystem::path(path).extension().string();
    // The dot goes because the format supplies its own: "app.netlog" with number 2 gives
    // "app.002.netlog.xz".
    if (!ext.empty())
        ext.erase(0, 1);
    return replaceExtension(path, fmt::format("{:03}.{}.xz", number, ext));
}

bool rotateLogFile(const std::string& path, std::int64_t limit)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A missing file ends here too, without a message.
    if (ec || std::int64_t(size) <= limit)
        return false;
    ec = shiftArchives(path, limit);
    if (!ec)
        ec = appendCompressed(path, archivePath(path, 1));
    // Emptied in place rather than removed, so a descriptor the caller holds open for appending
    // still refers to this file.
    if (!ec && ::truncate(path.c_str(), 0) != 0)
        ec = lastError();
    if (ec) {
        const std::string text =
            std::filesystem::path(path).filename().string() + " rotate error: " + ec.message();
        std::fprintf(stderr, "%s\n", text.c_str());
        return false;
    }
    return true;
}

} // namespace qv::logs
