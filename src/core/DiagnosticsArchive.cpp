/*
 * Copies log files with their lines redacted and adds members to a ZIP archive. The copying is a
 * chain in which each stage feeds the next through a ByteSink: a plain file goes from copyPlain
 * through RedactingLines to the caller's sink, an xz file from decodeXz through RedactingLines and
 * XzEncodingSink. Stages hold back data, so finish() has to be called on each of them, in the
 * direction of the flow, after the last feed. The ZIP part opens, changes and closes the archive
 * once per member, so nothing stays open between calls.
 */
#include "core/DiagnosticsArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>

#include "core/Redact.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"

namespace qv::diagnostics {

namespace {

constexpr std::size_t ARCHIVE_BLOCK_SIZE = 65536;
// A longer line is redacted and passed on in pieces of this size.
constexpr std::size_t ARCHIVE_LINE_MAX = 1048576;
// 256 << 20 is 268435456 bytes. An xz file whose decoder would need more makes decodeXz throw
// instead of taking the memory.
constexpr std::uint64_t ARCHIVE_XZ_MEMORY_LIMIT = 256ull << 20;
constexpr std::uint32_t ARCHIVE_XZ_PRESET = 6;
constexpr zip_uint32_t ARCHIVE_DEFLATE_LEVEL = 9;

// Looks at the last extension only and minds case: "a.log.xz" counts, "a.XZ" does not.
bool isXzFile(const Path& file)
{
    return file.extension() == ".xz";
}

// Splits the bytes it is fed into lines and passes each line on redacted, line end kept.
class RedactingLines {
public:
    explicit RedactingLines(ByteSink sink) : m_sink(std::move(sink)) {}

    // The pieces fed need not end at line ends. Fed "ab\ncd" and then "ef\n", it passes on "ab\n",
    // keeps "cd", and then passes on "cdef\n".
    void feed(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            if (end == std::string_view::npos) {
                m_partial.append(bytes);
                // Bounds the memory a file without line ends can take. The check comes after the
                // append, so a piece may exceed the limit by part of one feed.
                if (m_partial.size() >= ARCHIVE_LINE_MAX)
                    emit(false);
                return;
            }
            m_partial.append(bytes.substr(0, end));
            emit(true);
            // The extra one skips the line end, which emit has put back itself.
            bytes.remove_prefix(end + 1);
        }
    }

    // Passes on a last line that has no line end, without adding one. The destructor does not do
    // this, so leaving the call out loses that line.
    void finish()
    {
        if (!m_partial.empty())
            emit(false);
    }

private:
    void emit(bool newline)
    {
        // A result from headerLine replaces the whole line; only without one does the general text
        // redaction run.
        auto header = redact::headerLine(m_partial);
        std::string line = header ? std::move(*header) : redact::text(m_partial);
        if (newline)
            line += '\n';
        m_sink(line);
        m_partial.clear();
    }

    ByteSink m_sink;
    std::string m_partial;
};

// Owns one liblzma coder. Copying is off because two copies would free the same internal state.
class ArchiveLzma {
public:
    ArchiveLzma() = default;
    ArchiveLzma(const ArchiveLzma&) = delete;
    ArchiveLzma& operator=(const ArchiveLzma&) = delete;
    // Also runs when setting up the coder failed; on a stream that never got one it has nothing to
    // free.
    ~ArchiveLzma() { lzma_end(&stream); }

    // Runs the coder over the pending input, passing every produced block to the sink.
    lzma_ret run(lzma_action action, const ByteSink& sink)
    {
        std::array<std::uint8_t, ARCHIVE_BLOCK_SIZE> output{};
        lzma_ret ret = LZMA_OK;
        // A full output buffer can mean that the coder holds more, so it is called again even with
        // no input left. Under LZMA_FINISH the loop goes on until the code is no longer LZMA_OK,
        // which is LZMA_STREAM_END on success.
        do {
            stream.next_out = output.data();
            stream.avail_out = output.size();
            ret = lzma_code(&stream, action);
            const std::size_t produced = output.size() - stream.avail_out;
            if (produced > 0)
                sink(std::string_view(reinterpret_cast<const char*>(output.data()), produced));
        } while (ret == LZMA_OK && (stream.avail_in > 0 || stream.avail_out == 0 || action == LZMA_FINISH));
        return ret;
    }

    lzma_stream stream = LZMA_STREAM_INIT;
};

[[noreturn]] void throwXzError(const char* step, lzma_ret ret)
{
    QV_THROW(std::runtime_error(fmt::format("xz {} failed ({})", step, int(ret))));
}

// Feeds the sink with the bytes of an xz file (streams one after another allowed).
void decodeXz(std::ifstream& in, const ByteSink& sink)
{
    ArchiveLzma decoder;
    if (const lzma_ret ret = lzma_stream_decoder(&decoder.stream, ARCHIVE_XZ_MEMORY_LIMIT, LZMA_CONCATENATED);
        ret != LZMA_OK)
        throwXzError("decoding", ret);
    std::array<char, ARCHIVE_BLOCK_SIZE> input{};
    // The last, short read sets the stream's fail state although it brought bytes, hence the
    // second condition: 70000 bytes arrive as 65536 and then 4464.
    while (in.read(input.data(), input.size()) || in.gcount() > 0) {
        decoder.stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
        decoder.stream.avail_in = std::size_t(in.gcount());
        if (const lzma_ret ret = decoder.run(LZMA_RUN, sink); ret != LZMA_OK && ret != LZMA_STREAM_END)
            throwXzError("decoding", ret);
    }
    // Tells a read error from the plain end of the file, as both end the loop.
    if (in.bad())
        QV_THROW(std::runtime_error("read error"));
    // With concatenated streams the decoder cannot know that the last one is over until it is told
    // that no input follows. A file cut short ends with another code and throws here.
    if (const lzma_ret ret = decoder.run(LZMA_FINISH, sink); ret != LZMA_STREAM_END)
        throwXzError("decoding", ret);
}

// Encodes what it is fed as one xz stream into the sink.
class XzEncodingSink {
public:
    explicit XzEncodingSink(ByteSink sink) : m_sink(std::move(sink))
    {
        if (const lzma_ret ret = lzma_easy_encoder(&m_encoder.stream, ARCHIVE_XZ_PRESET, LZMA_CHECK_CRC64);
            ret != LZMA_OK)
            throwXzError("encoding", ret);
    }

    // The coder takes all the bytes before this returns, so the view has to live only for the
    // call.
    void feed(std::string_view bytes)
    {
        m_encoder.stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
        m_encoder.stream.avail_in = bytes.size();
        if (const lzma_ret ret = m_encoder.run(LZMA_RUN, m_sink); ret != LZMA_OK)
            throwXzError("encoding", ret);
    }

    // Writes what the encoder still holds and the end of the xz stream; without it the output
    // cannot be decoded to its end.
    void finish()
    {
        m_encoder.stream.avail_in = 0;
        if (const lzma_ret ret = m_encoder.run(LZMA_FINISH, m_sink); ret != LZMA_STREAM_END)
            throwXzError("encoding", ret);
    }

private:
    ByteSink m_sink;
    ArchiveLzma m_encoder;
};

void copyPlain(std::ifstream& in, const ByteSink& sink)
{
    std::array<char, ARCHIVE_BLOCK_SIZE> input{};
    while (in.read(input.data(), input.size()) || in.gcount() > 0)
        sink(std::string_view(input.data(), std::size_t(in.gcount())));
    if (in.bad())
        QV_THROW(std::runtime_error("read error"));
}

[[noreturn]] void throwZipError(const std::string& detail)
{
    QV_THROW(std::runtime_error("zip error: " + detail));
}

std::string zipOpenError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied into a string before zip_error_fini frees the text.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Creates the archive file private and empty when it is missing; true when it is empty now.
bool prepareArchiveFile(const Path& archive)
{
    // O_EXCL lets the kernel decide whether the file is new, and the mode applies from its
    // creation, before libzip writes anything.
    util::FileDescriptor created(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (created)
        return true;
    struct stat status {};
    // stat runs only when the file exists already, so errno in the message belongs to whichever of
    // the two calls failed.
    if (errno != EEXIST || ::stat(archive.c_str(), &status) != 0)
        throwZipError(fmt::format("cannot create {}: {}", archive.string(), std::strerror(errno)));
    // An empty file left by someone else counts as new: addMember starts an archive in it, and
    // removes it on failure.
    return status.st_size == 0;
}

// Adds one member made by `makeSource`; the archive is written out before it returns. An archive
// that was empty and could not take its first member is removed again.
template <typename MakeSource>
void addMember(const Path& archive, const std::string& name, MakeSource&& makeSource)
{
    const bool fresh = prepareArchiveFile(archive);
    const auto dropEmpty = [&] {
        if (fresh)
            ::unlink(archive.c_str());
    };
    int code = 0;
    // Truncating makes libzip start a new archive instead of reading the empty file as one.
    zip_t* zip = zip_open(archive.c_str(), fresh ? ZIP_CREATE | ZIP_TRUNCATE : ZIP_CREATE, &code);
    if (!zip) {
        dropEmpty();
        throwZipError(zipOpenError(code));
    }
    // The text is copied first because zip_discard frees the handle it belongs to. throwZipError
    // does not return, so the code after a fail() call can rely on success.
    const auto fail = [&] {
        const std::string detail = zip_strerror(zip);
        zip_discard(zip);
        dropEmpty();
        throwZipError(detail);
    };
    zip_source_t* source = makeSource(zip);
    if (!source)
        fail();
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        // Until zip_file_add succeeds the source is the caller's to free; afterwards it belongs to
        // the archive.
        zip_source_free(source);
        fail();
    }
    // zip_close does the reading, compressing and writing. When it fails the handle is still open,
    // so fail() may discard it.
    if (zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_DEFLATE, ARCHIVE_DEFLATE_LEVEL) < 0 ||
        zip_close(zip) < 0)
        fail();
}

} // namespace

void writeRedacted(const Path& file, const ByteSink& sink)
{
    std::ifstream in(file.native(), std::ios::binary);
    if (!in)
        QV_THROW(std::runtime_error(fmt::format("cannot open: {}", std::strerror(errno))));
    if (!isXzFile(file)) {
        RedactingLines lines(sink);
        copyPlain(in, [&lines](std::string_view bytes) { lines.feed(bytes); });
        lines.finish();
        return;
    }
    XzEncodingSink encoder(sink);
    RedactingLines lines([&encoder](std::string_view bytes) { encoder.feed(bytes); });
    decodeXz(in, [&lines](std::string_view bytes) { lines.feed(bytes); });
    // First the lines, then the encoder: an unfinished last line has to reach the encoder before
    // its stream is ended.
    lines.finish();
    encoder.finish();
}

void writeRedactedCopy(const Path& file, const Path& copy)
{
    util::FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        QV_THROW(std::system_error(errno, std::system_category(), "create " + copy.string()));
    writeRedacted(file, [&out](std::string_view bytes) { util::writeAll(out.get(), bytes); });
    // Closed by hand because some write errors show only at close, and a destructor could not
    // report them.
    if (!out.close())
        QV_THROW(std::system_error(errno, std::system_category(), "close " + copy.string()));
}

void addFileToZip(const Path& archive, const Path& file, const std::string& name)
{
    // libzip reads the file only while closing the archive, so the file has to stay in place until
    // addMember returns. The -1 means up to the end of the file.
    addMember(archive, name, [&](zip_t* zip) { return zip_source_file(zip, file.c_str(), 0, -1); });
}

void addBytesToZip(const Path& archive, std::string bytes, const std::string& name)
{
    // The buffer is not copied by libzip (last argument 0); `bytes` is a parameter so that it
    // outlives the zip_close inside addMember.
    addMember(archive, name,
              [&](zip_t* zip) { return zip_source_buffer(zip, bytes.data(), bytes.size(), 0); });
}

} // namespace qv::diagnostics
