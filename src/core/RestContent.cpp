#include <stdexcept>
#include <vector>

#include <boost/assert.hpp>
#include <fmt/format.h>

#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/ReplyNumbers.h"
#include "core/RestAccountShared.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"
#include "utils/IostreamsFilterCrypto.h"
#include "utils/Time.h"

namespace qv::rest {

namespace {

// A frozen object the service will not release within a year is as good as lost; anything longer
// is a broken answer.
constexpr std::int64_t MAX_FROZEN_MINUTES = 366 * 24 * 60;

// The wire names of the object format's tables, as the texts the routes exchange.
template <typename Rows> std::vector<std::string> wireNamesOf(Rows rows)
{
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.emplace_back(row.wireName);
    return names;
}

const std::vector<std::string>& tokenMethodNames()
{
    static const std::vector<std::string> names = wireNamesOf(crypto::tokenMethods());
    return names;
}

const std::vector<std::string>& cryptoMethodNames()
{
    static const std::vector<std::string> names = wireNamesOf(crypto::cryptoMethods());
    return names;
}

// Refusals of a commit that mean the stored content is not what the commit describes.
bool isBrokenUploadRefusal(const std::string& message)
{
    return message == "Invalid ObjectId" || message == "S3 File not found" || message == "ETag mismatch" ||
           message == "Size mismatch";
}

std::string base64Of(const ByteString& bytes)
{
    return crypto::base64(crypto::Vstring(bytes.begin(), bytes.end()));
}

std::string isoText(QFSObject::TimePoint time)
{
    return util::toIsoString(util::toTimeT(time));
}

nlohmann::json objectBody(const QFSObject& object)
{
    nlohmann::json body{{"parentId", object.getParentId()},
                        {"name", object.getTrunkPath().filename().string()},
                        {"cloudPath", object.getTrunkPath().generic_string()},
                        {"localPath", object.getLocalPath().string()},
                        {"type", std::int32_t(object.getType())},
                        {"lastModified", isoText(object.getLastModified())}};
    if (object.isFile())
        body["size"] = object.getSize();
    return body;
}

CreateResponse readFileCreateResponse(const RestReply& reply)
{
    CreateResponse response = readCreateResponse(reply);
    const nlohmann::json contentLocations = reply.findHeader("Content-Location");
    if (contentLocations.is_array() && !contentLocations.empty()) {
        response.contentLocation = contentLocations.front().get<std::string>();
        response.commit.reset();
        return response;
    }
    if (response.commit && reply.json.contains("versionId"))
        response.commit->versionId = memberInteger<std::int32_t>(reply.json, "versionId");
    return response;
}

} // namespace

const std::string& tokenMethodToString(TokenMethod method)
{
    const auto index = static_cast<std::size_t>(method);
    BOOST_ASSERT(index < tokenMethodNames().size());
    return tokenMethodNames()[index];
}

const std::string& cryptoMethodToString(CryptoMethod method)
{
    const auto index = static_cast<std::size_t>(method);
    BOOST_ASSERT(index < cryptoMethodNames().size());
    return cryptoMethodNames()[index];
}

TokenMethod stringToTokenMethod(const std::string& text)
{
    const auto* row = crypto::findTokenMethod(text);
    if (!row)
        QV_THROW(std::runtime_error("Unknown TokenMethod"));
    return TokenMethod(row->code);
}

CryptoMethod stringToCryptoMethod(const std::string& text)
{
    const auto* row = crypto::findCryptoMethod(text);
    if (!row)
        QV_THROW(std::runtime_error("Unknown CryptoMethod"));
    return CryptoMethod(row->code);
}

bool isCompressed(TokenMethod method)
{
    const auto rows = crypto::tokenMethods();
    return method >= 0 && std::size_t(method) < rows.size() && rows[std::size_t(method)].compressed;
}

std::uint64_t getTokenSize(TokenMethod method)
{
    return crypto::contentTokenMethod(method).tokenSize;
}

nlohmann::json createInfoBody(const CreateInfo& info)
{
    nlohmann::json body{{"qfsObject", objectBody(info.object)}};
    if (!info.encryptedHashKey.empty())
        body["encryptedHashKey"] = base64Of(info.encryptedHashKey);
    if (info.encryptedSize != 0)
        body["encryptedSize"] = info.encryptedSize;
    if (!info.sha1Signature.empty())
        body["sha1Signature"] = base64Of(info.sha1Signature);
    if (!info.eTag.empty())
        body["eTag"] = info.eTag;
    if (!info.multipartETag.empty())
        body["multipartETag"] = info.multipartETag;
    if (info.encryptedSize != 0)
        body["recipe"] = {{"tokenMethod", tokenMethodToString(info.tokenMethod)},
                          {"cryptoMethod", cryptoMethodToString(info.cryptoMethod)},
                          {"compression", isCompressed(info.tokenMethod)}};
    return body;
}

CreateResponse postFile(const CreateInfo& info)
{
    RestRequest request;
    request.method("POST").resource("/files").body(createInfoBody(info));
    addHeaderIfSet(request, "X-Parent-Share-Token", info.parentShareToken);
    CreateResponse response;
    try {
        const RestReply reply = restCall(request);
        if (isSuccess(reply))
            return readFileCreateResponse(reply);
        if (reply.status == 507)
            response.overLimit = true;
        if (reply.status == 404)
            QV_THROW(std::runtime_error("Parent object not found"));
    } catch (const http::HttpError& e) {
        if (!isOverLimitRefusal(e))
            throw;
        response.overLimit = true;
    }
    return response;
}

CommitCreateResponse putFile(const CommitCreateInfo& info)
{
    const nlohmann::json body{{"eTag", info.eTag},
                              {"multipartETag", info.multipartETag},
                              {"size", info.size},
                              {"cloudPath", info.object.getTrunkPath().generic_string()},
                              {"localPath", info.object.getLocalPath().string()}};
    // One attempt: the caller sends a refused commit again a bounded number of times.
    RestRequest request;
    request.method("PUT").resource(fmt::format("/files/{}", info.object.getId())).body(body).attempts(1);
    addShareHeader(request, info.object.getXShareToken());
    CommitCreateResponse response;
    try {
        const RestReply reply = restCall(request);
        // A commit the reply does not confirm is no commit: the caller sends it again.
        if (reply.status != 404 && (!reply.json.is_object() || !reply.json.contains("uploaded")))
            QV_THROW(std::runtime_error("Commit reply unreadable"));
        if (reply.json.is_object()) {
            response.uploaded = reply.json.at("uploaded").get<QFSObject::TimePoint>();
            const auto versionId = reply.json.find("versionId");
            if (versionId != reply.json.end())
                response.versionId = fittingInteger<std::int64_t>(*versionId).value_or(0);
        }
        if (reply.status == 404)
            response.uploadBroken = true;
    } catch (const http::HttpError& e) {
        if (isOverLimitRefusal(e))
            response.overLimit = true;
        else if (isBrokenUploadRefusal(e.what()))
            response.uploadBroken = true;
        else
            throw;
    }
    return response;
}

std::string getMultipartToken(const QFSObject& object)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/metadata/multiparttoken/{}", object.getId()));
    addShareHeader(request, object.getXShareToken());
    const RestReply reply = restCall(request);
    if (!reply.json.is_object())
        QV_THROW(std::runtime_error("Multi-part upload expired"));
    return reply.json.at("multiPartToken").get<std::string>();
}

FileDownloadInfo readFileDownloadInfo(const RestReply& reply, QfsId id)
{
    FileDownloadInfo info;
    if (reply.status == 202) {
        info.frozen = true;
        const bool hasDelay = !reply.json.is_object() || reply.json.contains("delay");
        const std::int64_t minutes = hasDelay ? memberInteger<std::int64_t>(reply.json, "delay", 0) : 0;
        if (minutes > MAX_FROZEN_MINUTES)
            QV_THROW(std::runtime_error(fmt::format("The service sent {} minutes as delay", minutes)));
        if (minutes != 0)
            info.delay = std::chrono::minutes(minutes);
        else
            QV_TRACE(
                "Object is frozen but 'delay' field is not found in the GET /files/downloadinfo/{} response",
                id);
        return info;
    }
    if (!reply.json.is_object())
        QV_THROW(std::runtime_error("Object metadata unavailable"));
    for (const auto& byte : reply.json.at("decryptionKey"))
        info.decryptionKey.push_back(replyInteger<std::uint8_t>(byte, "decryptionKey byte"));
    const auto& recipe = reply.json.at("recipe");
    info.cryptoMethod = stringToCryptoMethod(recipe.at("cryptoMethod").get<std::string>());
    info.tokenMethod = stringToTokenMethod(recipe.at("tokenMethod").get<std::string>());
    info.url = reply.json.at("url").get<std::string>();
    return info;
}

FileDownloadInfo getFileDownloadInfo(const QFSObject& object)
{
    RestRequest request;
    request.method("GET").resource(fmt::format("/files/downloadinfo/{}", object.getId()));
    addShareHeader(request, object.getXShareToken());
    return readFileDownloadInfo(restCall(request), object.getId());
}

} // namespace qv::rest
