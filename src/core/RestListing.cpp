/*
 * Lists a folder's entries and a file's versions page by page over the REST service. getFiles
 * wraps the generator from filesGenerator, whose closure owns a ListingState; calling it runs
 * fetchPage, which requests one object range, reads the next start from the Content-Range reply
 * header and passes the entries to the sink. forEachVersions does the same paging in a plain loop.
 * In both, a next start of 0 means the end. Entries refused with UnsafeNameError are left out and
 * told to the thread's innermost SkippedObjectsWatch, if there is one.
 */
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>

#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/ReplyNumbers.h"
#include "core/RestAccountShared.h"
#include "core/RestSkippedObjects.h"
#include "utils/Error.h"
#include "utils/Time.h"

namespace qv::rest {

namespace {

// Added to the start to form the end of the Range header when the caller set none: start 0 asks
// for objects=0-1000. The next start is taken from the reply and not from this number, so a
// shorter page loses nothing.
constexpr std::uint64_t PAGE_SPAN = 1000;

// Head of this thread's stack of watches, linked through m_previous; null when no watch is active.
thread_local SkippedObjectsWatch* skippedObjectsWatch = nullptr;

// Codes 0 and 2 ask the service for the same set; deliver makes the difference by dropping VERSION
// entries for code 2. A code outside 0 to 2 gives an empty query value.
const char* includeText(std::int32_t code)
{
    switch (code) {
    case 0:
        return "all";
    case 1:
        return "active";
    case 2:
        return "all";
    default:
        return "";
    }
}

const char* orderText(std::int32_t code)
{
    switch (code) {
    case 0:
        return "asc";
    case 1:
        return "desc";
    default:
        return "";
    }
}

const char* orderByText(std::int32_t code)
{
    switch (code) {
    case 0:
        return "name";
    case 1:
        return "uploaded";
    case 2:
        return "size";
    default:
        return "";
    }
}

std::string listingResource(const QFSObject& folder)
{
    switch (folder.getType()) {
    case QFSObject::TRUNK_ROOT:
        return "/files/root";
    case QFSObject::SYNC_ROOT:
        return "/files/sync";
    case QFSObject::TRASH_ROOT:
        return "/files/trash";
    default:
        return fmt::format("/files/{}", folder.getId());
    }
}

RestRequest listingRequest(const QFSObject& folder, const ForEachFilesParams& params)
{
    RestRequest request;
    request.method("GET").resource(listingResource(folder) +
                                   fmt::format("?include={}&order={}&orderBy={}", includeText(params.include),
                                               orderText(params.order), orderByText(params.orderBy)));
    if (params.lastModified != 0)
        request.headers()["X-Last-Modified-ISO"] = util::toIsoString(std::time_t(params.lastModified));
    addShareHeader(request, folder.getXShareToken());
    return request;
}

template <typename T> struct ListingState {
    QFSObject folder;
    ForEachFilesParams params;
    RestRequest request;
    std::uint64_t nextStart = 0;
    bool firstPage = true;

    // Makes at most one request per call. With a rangeEnd, one page is the whole listing; without
    // one, calls go on until nextStart is 0. As 0 is also the usual place to begin, firstPage is
    // needed to tell the start from the end.
    void fetchPage(const typename GenRange<T>::Sink& sink)
    {
        if (!firstPage && (params.rangeEnd != 0 || nextStart == 0))
            return;
        try {
            const std::uint64_t start = nextStart;
            const std::uint64_t end = params.rangeEnd != 0 ? params.rangeEnd : start + PAGE_SPAN;
            request.headers()["Range"] = fmt::format("objects={}-{}", start, end);
            const RestReply reply = restCall(request);
            // nextStart moves only after restCall and nextPageStart have succeeded, so a call
            // after a failure in either asks for the same range again.
            nextStart = nextPageStart(firstHeader(reply, "Content-Range"), "Get Files", start);
            deliver(reply.json, sink);
            firstPage = false;
        } catch (const std::exception& e) {
            QV_ERROR("Get Files failed: {}", e.what());
            throw;
        }
    }

    void deliver(const nlohmann::json& children, const typename GenRange<T>::Sink& sink) const
    {
        if (!children.is_array())
            return;
        for (const auto& child : children) {
            if (params.include == 2 && memberInteger<std::int32_t>(child, "state") == QFSObject::VERSION)
                continue;
            // The catch sits inside the loop so that one refused name costs one entry and not the
            // page. Other exceptions, the sink's included, leave through fetchPage, which logs and
            // rethrows them.
            try {
                sink(jsonToQfsObjectEntry<T>(child, folder));
            } catch (const UnsafeNameError& e) {
                QV_ERROR("Cloud object skipped: {}", e.what());
                if (skippedObjectsWatch)
                    skippedObjectsWatch->tell(folder, e.what(), e.isFile());
            }
        }
    }
};

} // namespace

SkippedObjectsWatch::SkippedObjectsWatch(Listener skipped)
    : m_listener(std::move(skipped)), m_previous(skippedObjectsWatch)
{
    skippedObjectsWatch = this;
}

// Watches must end in the reverse order of their creation and on the thread that made them, or the
// thread's pointer would be left on a destroyed watch.
SkippedObjectsWatch::~SkippedObjectsWatch()
{
    skippedObjectsWatch = m_previous;
}

void SkippedObjectsWatch::tell(const QFSObject& folder, const std::string& reason, bool file) const
{
    if (m_listener)
        m_listener(folder, reason, file);
}

std::uint64_t nextRangeStart(const std::string& contentRange, const char* what)
{
    if (contentRange.empty())
        return 0;
    std::vector<std::string> parts;
    boost::split(parts, contentRange, boost::is_any_of(" -/"), boost::token_compress_on);
    if (parts.size() != 4) {
        QV_WARNING("{} unsupported Content-Range format: '{}'", what, contentRange);
        return 0;
    }
    if (parts[3] != "*")
        return 0;
    return std::stoull(parts[2]) + 1;
}

std::uint64_t nextPageStart(const std::string& contentRange, const char* what, std::uint64_t start)
{
    const std::uint64_t next = nextRangeStart(contentRange, what);
    if (next != 0 && next <= start)
        QV_THROW(std::runtime_error(
            fmt::format("{}: the listing does not move on from {}: '{}'", what, start, contentRange)));
    return next;
}

template <typename T>
typename GenRange<T>::Generator filesGenerator(const QFSObject& folder, ForEachFilesParams params)
{
    ListingState<T> state{folder, params, listingRequest(folder, params), params.rangeStart, true};
    // The state is captured by value and changed between calls, hence mutable; the closure does
    // not depend on the caller's folder or params staying alive.
    return [state](const typename GenRange<T>::Sink& sink) mutable { state.fetchPage(sink); };
}

template <typename T> GenRange<T> getFiles(const QFSObject& folder, ForEachFilesParams params)
{
    return GenRange<T>(filesGenerator<T>(folder, params));
}

// The templates are defined in this source, so other sources can link only against the entry types
// instantiated here; a new type needs its own lines.
template GenRange<QFSObject>::Generator filesGenerator<QFSObject>(const QFSObject&, ForEachFilesParams);
template GenRange<nlohmann::json>::Generator filesGenerator<nlohmann::json>(const QFSObject&,
                                                                            ForEachFilesParams);
template GenRange<QFSObject> getFiles<QFSObject>(const QFSObject& folder, ForEachFilesParams params);
template GenRange<nlohmann::json> getFiles<nlohmann::json>(const QFSObject& folder,
                                                           ForEachFilesParams params);

void forEachVersions(const QFSObject& file, const VersionCallback& callback,
                     std::optional<std::time_t> lastModified)
{
    try {
        std::uint64_t start = 0;
        do {
            RestRequest request;
            request.method("GET").resource(fmt::format("/files/versions/{}", file.getId()));
            request.headers()["Range"] = fmt::format("objects={}-{}", start, start + PAGE_SPAN);
            if (lastModified)
                request.headers()["X-Last-Modified-ISO"] = util::toIsoString(*lastModified);
            const RestReply reply = restCall(request);
            start = nextPageStart(firstHeader(reply, "Content-Range"), "Get Versions", start);
            // In a do-while, continue jumps to the condition, so a page without an array is passed
            // over and paging still goes on from the new start.
            if (!reply.json.is_array())
                continue;
            for (const auto& element : reply.json) {
                QFSObject version = jsonToQFSObject(element, file);
                version.setLocalPath(file.getLocalPath());
                version.setTrunkPath(file.getTrunkPath());
                callback(version);
            }
        } while (start != 0);
    } catch (const std::exception& e) {
        QV_ERROR("Get Versions failed: {}", e.what());
        throw;
    }
}

} // namespace qv::rest
