/*
 * Remembers which mount point held each include path and tells later whether that mount is gone.
 * noteScanned does the writing: it reads all records, checks the old mount, then stores the new
 * holder. The two outOfReach queries read the records again on each call and change nothing.
 */
#include "core/ScannedFileSystems.h"

#include <map>
#include <mutex>
#include <optional>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/DAOService.h"
#include "core/DeviceFacts.h"
#include "core/MiscDAO.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/PathUtil.h"

namespace qv::scanned {

namespace {

constexpr char MISC_KEY[] = "IncludePathMounts";
// A configuration may name any number of include paths: the records stay few.
constexpr std::size_t MAX_RECORDS = 1024;

// Include path -> mount point. Both kept in Base64: a path is bytes, the misc table's JSON text.
using Records = std::map<Path, Path>;

std::mutex& recordsLock()
{
    static std::mutex lock;
    return lock;
}

// A value that is not an object gives no records. An entry that is not a string or cannot be
// decoded is skipped, so one damaged entry does not lose the others.
Records readRecords()
{
    Records records;
    const auto value = svc<db::DAOService>()->getMiscDAO()->getValue(MISC_KEY);
    if (!value.is_object())
        return records;
    for (const auto& [path, mount] : value.items()) {
        if (!mount.is_string())
            continue;
        try {
            records.emplace(crypto::unbase64(path).toString(),
                            crypto::unbase64(mount.get<std::string>()).toString());
        } catch (const std::exception&) {
        }
    }
    return records;
}

void writeRecords(const Records& records)
{
    auto value = nlohmann::json::object();
    for (const auto& [path, mount] : records)
        value[crypto::base64(path.string())] = crypto::base64(mount.string());
    svc<db::DAOService>()->getMiscDAO()->setValue(MISC_KEY, value);
}

// The mount point of the file system that holds the path now, its links resolved.
std::optional<Path> holderOf(const Path& path)
{
    boost::system::error_code error;
    const Path real = boost::filesystem::weakly_canonical(path, error);
    // When the links cannot be resolved, the path is looked up as given.
    return platform::mountPointHolding(error ? path : real);
}

// Without its mount, a mount point is a plain folder of the file system above: with /mnt/usb gone,
// its holder is /, which differs. When no holder can be found, it counts as mounted.
bool unmounted(const Path& mountPoint)
{
    const auto holder = platform::mountPointHolding(mountPoint);
    return holder && *holder != mountPoint;
}

} // namespace

bool noteScanned(const Path& includePath)
{
    // Held from the read to the write: the records are stored as one value, so two scans at once
    // could drop each other's entry.
    std::lock_guard lock(recordsLock());
    auto records = readRecords();
    const auto known = records.find(includePath);
    // Must come before the new holder is recorded, or / would replace /mnt/usb and the missing
    // drive would go unnoticed.
    if (known != records.end() && unmounted(known->second))
        return false;
    const auto holder = holderOf(includePath);
    if (!holder || (known != records.end() && known->second == *holder))
        return true;
    records[includePath] = *holder;
    // Drops records from the start of the path order until 1024 are left, passing over the one
    // just added.
    for (auto at = records.begin(); records.size() > MAX_RECORDS;)
        at = at->first == includePath ? std::next(at) : records.erase(at);
    writeRecords(records);
    return true;
}

bool outOfReach(const Path& includePath)
{
    const auto records = readRecords();
    const auto known = records.find(includePath);
    return known != records.end() && unmounted(known->second);
}

bool holderOutOfReach(const Path& path)
{
    const Records::value_type* nearest = nullptr;
    const auto records = readRecords();
    // The longest recorded path wins: for /home/a/usb/x, a record of /home/a/usb decides over one
    // of /home.
    for (const auto& record : records)
        if (util::hasParentOrEquals(path, record.first) &&
            (!nearest || record.first.native().size() > nearest->first.native().size()))
            nearest = &record;
    return nearest && unmounted(nearest->second);
}

} // namespace qv::scanned
