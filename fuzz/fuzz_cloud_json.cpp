// The readers of the cloud service's JSON answers (objects, listings and their ranges, creation
// and download replies, sync events, shares) on hostile bytes. They may refuse an answer with an
// exception, but never crash, and an object they accept always lands directly inside its parent
// folder, whatever its name.
//
// Input: header lines "Name: value" up to an empty line (taken as the reply's headers), then the
// JSON body; without an empty line the whole input is the body.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/QFSObject.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/RestAccountShared.h"

namespace {

using qv::QFSObject;

qv::rest::RestReply cloudReply(std::string_view input)
{
    qv::rest::RestReply reply;
    reply.status = 200;
    reply.headers = nlohmann::json::array();
    const auto blank = input.find("\n\n");
    if (blank == std::string_view::npos) {
        reply.json = nlohmann::json::parse(input);
        return reply;
    }
    for (auto head = input.substr(0, blank + 1); !head.empty();) {
        const auto line = head.substr(0, head.find('\n'));
        head.remove_prefix(line.size() + 1);
        const auto colon = line.find(": ");
        if (colon != std::string_view::npos)
            reply.headers.push_back({{std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))}});
    }
    reply.json = nlohmann::json::parse(input.substr(blank + 2));
    return reply;
}

QFSObject cloudFolder()
{
    QFSObject folder;
    folder.setId(7);
    folder.setParentId(1);
    folder.setType(QFSObject::DIR);
    folder.setLocalPath("/home/user/Backup");
    folder.setTrunkPath("/Backup");
    return folder;
}

// An accepted child must be one step below its parent: locally, and in the cloud below the
// parent's path ("/" for a parent of the trunk root's type). A root (its own parent) may also
// take the parent's own place.
void checkPlacement(const QFSObject& object, const QFSObject& parent, const nlohmann::json& element)
{
    const auto& local = object.getLocalPath();
    const auto name = local.filename();
    const bool root = element.at("objectId") == element.at("parentId");
    if (root && local == parent.getLocalPath())
        return;
    if (local.parent_path() != parent.getLocalPath() || name == "." || name == "..")
        std::abort();
    const auto cloudParent = parent.getType() == QFSObject::TRUNK_ROOT ? QFSObject::Path("/") : parent.getTrunkPath();
    if (!root && object.getTrunkPath().parent_path() != cloudParent)
        std::abort();
}

template <typename Read> void readOrRefuse(Read&& read)
{
    try {
        read();
    } catch (const std::exception&) {
    }
}

// The listing's way: each element below the folder; the path lookup's way: each below the one before.
void readObjects(const nlohmann::json& json)
{
    const auto folder = cloudFolder();
    QFSObject previous = folder;
    for (const auto& element : json.is_array() ? json : nlohmann::json::array({json})) {
        readOrRefuse([&] { checkPlacement(qv::rest::jsonToQFSObject(element, folder), folder, element); });
        readOrRefuse([&] {
            auto object = qv::rest::jsonToQFSObject(element, previous);
            checkPlacement(object, previous, element);
            previous = std::move(object);
        });
        readOrRefuse([&] { qv::rest::jsonToSyncEvent(element); });
        readOrRefuse([&] { qv::rest::jsonToSyncShare(element); });
    }
}

void readReplies(qv::rest::RestReply& reply)
{
    readOrRefuse([&] { qv::rest::nextRangeStart(qv::rest::firstHeader(reply, "Content-Range"), "Fuzz"); });
    readOrRefuse([&] { qv::rest::readCreateResponse(reply); });
    readOrRefuse([&] { qv::rest::readFileDownloadInfo(reply, 7); });
    reply.status = 202;
    readOrRefuse([&] { qv::rest::readFileDownloadInfo(reply, 7); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qv::rest::RestReply reply;
    try {
        reply = cloudReply(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    readObjects(reply.json);
    readReplies(reply);
    return 0;
}
