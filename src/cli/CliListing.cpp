/*
 * Prints cloud objects for the ls, stat, du and df commands. Each command signs in through
 * simpleInit and turns an exception into a printed message and code 1; the first three find their
 * object by path with findCloudObject. ls walks folders through Listing, as rows or as raw JSON.
 * stat and du send their details through the batchPrint signal, so that output appears only once a
 * printer is connected. du also polls the service until a folder's size is ready.
 */
#include "cli/CliListing.h"

#include <chrono>
#include <cstdio>

#include <boost/signals2.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/CliRuntime.h"
#include "core/AccountInfo.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/Redact.h"
#include "core/Signals.h"
#include "utils/Error.h"
#include "utils/PathUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv::cli {

namespace {

// A folder tree deeper than this is refused rather than walked: the service drives the walk.
constexpr int LISTING_MAX_DEPTH = 256;
// How long du waits for the service's size task, and how often it asks.
constexpr auto DU_POLL_LIMIT = std::chrono::minutes(10);
// With a pause of 3 seconds, the 10-minute limit allows about 200 requests, fewer when replies are
// slow.
constexpr unsigned DU_POLL_SECONDS = 3;

struct ListingCounters {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t versions = 0;
    std::uint64_t archives = 0;
};

struct Listing {
    // Held by reference, so the arguments must outlive the listing.
    const CliArgs& args;
    ListingCounters counters;
    // Shared by all levels of the JSON walk, since nested folders write into one flat,
    // comma-separated sequence.
    bool printedElement = false;

    // Decides only what is printed; counting and descending do not depend on it.
    bool shown(std::int64_t state) const
    {
        if (state == QFSObject::VERSION)
            return args.includeVersions;
        if (state == QFSObject::LOCAL_DELETED)
            return args.includeArchives;
        return true;
    }

    void count(const QFSObject& child)
    {
        if (child.getState() == QFSObject::LOCAL_DELETED)
            ++counters.archives;
        else if (child.getState() == QFSObject::VERSION)
            ++counters.versions;
        else if (child.isActual())
            ++(child.isFile() ? counters.files : counters.folders);
    }

    void printRow(const QFSObject& child) const
    {
        // A recursive listing mixes rows from many folders, so it shows the whole path where a
        // single folder needs only the name.
        const QFSObject::Path name = args.recursive ? child.getTrunkPath() : child.getTrunkPath().filename();
        println("{}\t{:l}\t{:l}\t{:l}\t{}\t{:20}\t{}", util::humanReadableSize(double(child.getSize())),
                child.getUploaded(), child.getLastModified(), child.getLastChanged(),
                QFSObject::typeToString(child.getType()), QFSObject::stateToString(child.getState()), name);
    }

    void walkRows(const QFSObject& folder, int depth)
    {
        refuseDepth(depth);
        for (const auto& child : rest::getFiles<QFSObject>(folder, {})) {
            // Counted before the filter, so the summary includes hidden entries: 3 current files
            // and 2 archives without -a print 3 rows, yet ARCHIVES=2.
            count(child);
            if (shown(child.getState()))
                printRow(child);
            // A folder whose own row is hidden is still entered when the listing is recursive.
            if (!child.isFile() && args.recursive)
                walkRows(child, depth + 1);
        }
    }

    void walkJson(const QFSObject& folder, int depth)
    {
        refuseDepth(depth);
        for (const auto& child : rest::getFiles<nlohmann::json>(folder, {})) {
            if (shown(integerMember(child, "state"))) {
                // The comma goes before an element, not after it, so the last one has none: two
                // elements A and B come out as A, a comma, a line break and B.
                fmt::print("{}\n{}", printedElement ? "," : "", compactJson(child));
                printedElement = true;
            }
            // The raw JSON is what gets printed; a QFSObject is built only to descend, with the
            // current folder as its parent.
            if (integerMember(child, "type") <= 199 && args.recursive)
                walkJson(rest::jsonToQFSObject(child, folder), depth + 1);
        }
    }

    static void refuseDepth(int depth)
    {
        // The starting folder is depth 0, so depths 0 to 256 are listed and 257 throws. Rows
        // printed up to then stay on the screen.
        if (depth > LISTING_MAX_DEPTH)
            QV_THROW(std::runtime_error(fmt::format("The folder tree is deeper than {} levels", LISTING_MAX_DEPTH)));
    }

    static std::int64_t integerMember(const nlohmann::json& object, const char* key)
    {
        const auto member = object.find(key);
        // A member that is absent or not an integer reads as 0 instead of throwing, so one odd
        // element does not end the listing.
        return member != object.end() && member->is_number_integer() ? member->get<std::int64_t>() : 0;
    }
};

void printVersions(const QFSObject& object, std::optional<std::int64_t> pointInTime)
{
    println("Versions:\n#\tCREATED\t\t\tMODIFIED\t\t\tCHANGED\t\t\tSIZE");
    std::uint64_t counter = 0;
    rest::forEachVersions(
        object,
        [&counter](const QFSObject& version) {
            println("{}\t\t{:l}\t{:l}\t{}", ++counter, version.getUploaded(), version.getLastChanged(),
                    version.getSize());
        },
        pointInTime);
    // Relies on the callback having run for every version by the time forEachVersions returns, as
    // the counter is a local captured by reference.
    if (counter == 0)
        println("no versions found");
}

// stat uses this test to decide whether to request download details, and printObjectDetails to
// decide whether to print them. Both must agree, or a default-constructed info would be printed as
// if it were real.
bool hasContent(const QFSObject& object)
{
    return object.isFile() && object.getSize() != 0;
}

// Polls the service's size task of a folder until it finishes; false when it does not in time.
bool printFolderSize(const QFSObject& folder)
{
    // A steady clock keeps the limit unaffected by changes to the system time. It is checked only
    // before a request, so one begun just in time may still finish later and count.
    const auto deadline = std::chrono::steady_clock::now() + DU_POLL_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json reply = rest::getObjectSize(folder);
        if (!reply.is_object())
            QV_THROW(std::runtime_error("Request failed"));
        // A reply without this member, or with one that is not a boolean, throws and so ends the
        // command through du's handler.
        if (reply.at("taskFinished").get<bool>()) {
            // Connects the printer for the final reply even in a quiet run. The replies before it
            // show only if one was connected earlier, as du does in verbose mode.
            enableBatchPrint();
            batchPrint(reply);
            return true;
        }
        batchPrint(reply);
        batchPrint(nlohmann::json("Pending..."));
        util::sleep(DU_POLL_SECONDS);
    }
    return false;
}

} // namespace

QFSObject findCloudObject(const std::string& path, SelectionTypes::SelectionType selection,
                          std::optional<std::int64_t> pointInTime)
{
    FindObjectParams params;
    params.selection = selection;
    params.lastModified = pointInTime;
    const auto object = svc<QFSObjectSource>()->findInCloud(path, params, false);
    // Turning an empty result into an exception lets callers use the object without a check.
    if (!object)
        QV_THROW(std::runtime_error("Object not found"));
    return *object;
}

void printObjectDetails(const QFSObject& object, const rest::FileDownloadInfo& info)
{
    if (batchPrint.empty())
        return;
    const auto pair = [](const char* key, nlohmann::json value) { batchPrint(nlohmann::json::array({key, value})); };
    pair("Cloud path", object.getTrunkPath().generic_string());
    pair("Id", object.getId());
    pair("Parent Id", object.getParentId());
    pair("State", QFSObject::stateToString(object.getState()));
    pair("Type", QFSObject::typeToString(object.getType()));
    pair("File modified", object.getLastModified());
    pair("File changed", object.getLastChanged());
    pair("Cloud object created", object.getUploaded());
    pair("Size in svc db", object.getSize());
    // Folders and empty files end here; the fields of info below are filled only for a file with
    // content.
    if (!hasContent(object))
        return;
    pair("EncryptionMethod", rest::cryptoMethodToString(info.cryptoMethod));
    pair("EncryptionToken", rest::tokenMethodToString(info.tokenMethod));
    // A pre-signed address reads the content for hours: its token and signature stay off the screen.
    pair("URL", redact::text(info.url));
}

int ls(CliArgs& args)
{
    // The JSON form writes elements without line ends: an error must start a line of its own.
    bool lineOpen = false;
    try {
        if (!simpleInit(true))
            return 1;
        normalizePath(args.sourcePath);
        const auto folder = findCloudObject(args.sourcePath, SelectionTypes::DIR_ONLY);
        Listing listing{args, {}};
        if (args.dump) {
            // Set before the first character is written, so an error at any later point moves to a
            // new line first.
            lineOpen = true;
            // The doubled brace is the format library's escape and prints a single one.
            fmt::print("{{");
            listing.walkJson(folder, 0);
            println("\n}}\n");
            return 0;
        }
        println("SIZE\tCREATED\t\t\tMODIFIED\t\tTYPE\t\tSTATE\t\t\tNAME");
        listing.walkRows(folder, 0);
        const auto& counters = listing.counters;
        println("SUMMARY: FILES={} FOLDERS={} VERSIONS={} ARCHIVES={}", counters.files, counters.folders,
                counters.versions, counters.archives);
        return 0;
    } catch (const std::exception& e) {
        println("{}{}", lineOpen ? "\n" : "", rest::describeError(e));
        return 1;
    }
}

int stat(CliArgs& args)
{
    try {
        if (!simpleInit(true))
            return 1;
        // Must come before printObjectDetails, which returns at once when no printer is connected.
        enableBatchPrint();
        normalizePath(args.sourcePath);
        // Stays empty without -t, which applies no time limit to the object or its versions.
        std::optional<std::int64_t> pointInTime;
        if (!args.pointInTime.empty())
            pointInTime = util::fromIsoString(args.pointInTime);
        const auto object = findCloudObject(args.sourcePath, SelectionTypes::PREFER_FILE, pointInTime);
        const auto info = hasContent(object) ? rest::getFileDownloadInfo(object) : rest::FileDownloadInfo();
        printObjectDetails(object, info);
        if (args.includeVersions)
            printVersions(object, pointInTime);
        return 0;
    } catch (const std::exception& e) {
        println("{}", rest::describeError(e));
        return 1;
    }
}

int du(CliArgs& args)
{
    try {
        // Connected before the sign-in, so a verbose run also shows what the start-up sends
        // through the signal.
        if (svc<SettingsManager>()->getBool(KEY_VERBOSE_MODE, false))
            enableBatchPrint();
        if (!simpleInit(true))
            return 1;
        // Tested on the path as the user typed it, before normalizePath may change it.
        if (!isCloudPath(args.sourcePath))
            QV_THROW(std::runtime_error("du works on cloud paths only (qvfs:///...)"));
        normalizePath(args.sourcePath);
        const auto object = findCloudObject(args.sourcePath, SelectionTypes::PREFER_DIR);
        // A file's size is already in the object, so no service task is needed; 2048 bytes print
        // as "2048B".
        if (object.isFile()) {
            println("{}B", object.getSize());
            return 0;
        }
        if (printFolderSize(object))
            return 0;
        // Reached only when the polling ran out of time. The number comes from the limit's count
        // in minutes, so giving the constant another unit would also need a new wording here.
        QV_THROW(std::runtime_error(fmt::format("The service did not finish the size of {} in {} minutes",
                                                object.getTrunkPath(), DU_POLL_LIMIT.count())));
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
        println("{}", rest::describeError(e));
        return 1;
    }
}

int df()
{
    try {
        if (!simpleInit(true))
            return 1;
        // The exit code is whatever printInfo returns; only an exception is turned into 1 here.
        return svc<AccountInfo>()->printInfo();
    } catch (const std::exception& e) {
        println("{}", rest::describeError(e));
        return 1;
    }
}

} // namespace qv::cli
