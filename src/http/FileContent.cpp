/*
 * Moves bytes between files and memory: the reader hands out a file's bytes from a start offset
 * and can rewind to it, and the writer drains a streambuf into a file from a given offset.
 */
#include "http/Client.h"

#include "utils/Error.h"

#include <algorithm>

namespace qv::http {

FileContentReader::FileContentReader(const std::filesystem::path& file, std::uint64_t offset)
    : m_file(file, std::ios::binary), m_offset(offset)
{
    if (!m_file)
        QV_THROW(std::runtime_error("Can't open file " + file.string()));
    reset();
}

FileContentReader::~FileContentReader() = default;

std::uint64_t FileContentReader::read(char* buffer, std::uint64_t count)
{
    m_file.read(buffer, static_cast<std::streamsize>(count));
    // Reaching the end sets eof and fail but not bad, so it gives a short count instead of an
    // exception.
    if (m_file.bad())
        QV_THROW(std::runtime_error("File read error"));
    return static_cast<std::uint64_t>(m_file.gcount());
}

void FileContentReader::reset()
{
    // A read that hit the end leaves fail set, and seekg would then do nothing.
    m_file.clear();
    m_file.seekg(static_cast<std::streamoff>(m_offset));
}

// Opening with in and out neither creates nor truncates: the file must exist, and bytes outside
// the written range stay.
FileContentWriter::FileContentWriter(const std::filesystem::path& file, std::uint64_t& counter,
                                     std::uint64_t offset)
    : m_file(file, std::ios::binary | std::ios::in | std::ios::out), m_counter(counter),
      m_staging(Client::transferBufferSize())
{
    if (!m_file)
        QV_THROW(std::runtime_error("Can't open file " + file.string()));
    m_file.seekp(static_cast<std::streamoff>(offset));
}

FileContentWriter::~FileContentWriter() = default;

std::uint64_t FileContentWriter::write(boost::asio::streambuf& buffer, std::uint64_t count)
{
    auto remaining = count;
    while (remaining > 0) {
        const auto piece = std::min<std::uint64_t>(remaining, m_staging.size());
        const auto copied = boost::asio::buffer_copy(boost::asio::buffer(m_staging.data(), piece), buffer.data());
        buffer.consume(copied);
        m_file.write(m_staging.data(), static_cast<std::streamsize>(copied));
        if (!m_file)
            QV_THROW(std::runtime_error("File write error"));
        remaining -= copied;
        // The buffer ran dry early. With 4 staging bytes, count 10 and 6 bytes buffered, the
        // pieces are 4, 2 and 0, and the result is 6.
        if (copied == 0)
            break;
    }
    m_file.flush();
    m_counter += count - remaining;
    return count - remaining;
}

} // namespace qv::http
