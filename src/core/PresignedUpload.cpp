/*
 * Sends a file with one PUT and turns a reply outside 2xx into an exception whose text holds the
 * status and, when storage names one, its error code.
 */
#include "core/PresignedUpload.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "http/Client.h"
#include "http/Message.h"
#include "utils/Error.h"

namespace qv::amazons3client {

namespace {

constexpr std::size_t S3_CODE_MAX = 64;

// The <Code> of an object-storage error document, when it is a plain word.
std::string storageErrorCode(const std::string& body)
{
    const auto start = body.find("<Code>");
    const auto end = body.find("</Code>");
    // With the opening tag at 0 and the closing tag at 18, twelve characters from position 6 are
    // taken. An empty element or a closing tag in front is rejected, which also keeps the length
    // from wrapping below zero.
    if (start == std::string::npos || end == std::string::npos || end <= start + 6)
        return {};
    std::string code = body.substr(start + 6, end - start - 6);
    // Storage text reaches the message only as a short alphanumeric word.
    const bool plain = code.size() <= S3_CODE_MAX &&
                       std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isalnum(c); });
    return plain ? code : std::string();
}

} // namespace

void putFilePresignedUrl(const boost::filesystem::path& file, const std::string& url,
                         const std::string& contentType)
{
    const http::reply reply = http::Client::putFile(std::filesystem::path(file.native()), url, contentType, {});
    const int status = reply.status;
    if (status >= 200 && status <= 299)
        return;
    const std::string code = storageErrorCode(reply.content);
    QV_THROW(http::HttpError(reply, code.empty() ? fmt::format("Upload refused with HTTP status {}", status)
                                                 : fmt::format("Upload refused with HTTP status {} ({})", status, code)));
}

} // namespace qv::amazons3client
