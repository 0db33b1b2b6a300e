#include "core/AmazonS3Client.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/Client.h"
#include "utils/Error.h"

namespace qv::amazons3client {

namespace {

// Longer codes and messages of a storage error are cut: they end up in log lines.
constexpr std::size_t S3_ERROR_TEXT_MAX = 512;

// The text as one short log-safe line: control characters become blanks.
std::string s3LogSafe(std::string text)
{
    if (text.size() > S3_ERROR_TEXT_MAX)
        text.resize(S3_ERROR_TEXT_MAX);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

// The text between the last opening and the last closing tag of that name; empty without both.
std::string s3XmlElement(const std::string& body, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const auto start = body.rfind(open);
    const auto end = body.rfind("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos || end < start + open.size())
        return {};
    return s3LogSafe(body.substr(start + open.size(), end - start - open.size()));
}

std::string s3JsonText(const nlohmann::json& result, const char* key)
{
    const auto found = result.is_object() ? result.find(key) : result.end();
    return found != result.end() && found->is_string() ? s3LogSafe(found->get<std::string>()) : std::string();
}

std::string s3ReplyWhat(const http::reply& reply, const std::string& context)
{
    std::string what = context;
    if (reply.status != http::reply::ok)
        what += fmt::format(". HTTP status {}", int(reply.status));
    if (const auto message = s3XmlElement(reply.content, "Message"); !message.empty())
        what += fmt::format(". ({}) {}", s3XmlElement(reply.content, "Code"), message);
    return what;
}

} // namespace

S3Error::S3Error(http::reply reply, const std::string& context)
    : http::HttpError(reply, s3ReplyWhat(reply, context)), m_code(s3XmlElement(reply.content, "Code")),
      m_message(s3XmlElement(reply.content, "Message"))
{
}

S3Error::S3Error(const nlohmann::json& result, const std::string& context)
    : http::HttpError(http::reply(), fmt::format("{}: ({}) {}", context, s3JsonText(result, "ExceptionName"),
                                                 s3JsonText(result, "ExceptionMessage"))),
      m_code(s3JsonText(result, "ExceptionName")), m_message(s3JsonText(result, "ExceptionMessage"))
{
}

void putFilePresignedUrl(const boost::filesystem::path& file, const std::string& url,
                         const std::string& contentType)
{
    http::reply reply = http::Client::putFile(std::filesystem::path(file.native()), url, contentType, {});
    if (reply.status > 299)
        QV_THROW(S3Error(std::move(reply), "S3 presigned URL upload"));
}

} // namespace qv::amazons3client
