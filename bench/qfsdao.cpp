// Fills the cloud mirror with a tree of folders and files (1,000,000 objects unless given another
// count) and looks objects up by local and by cloud path. Prints objects stored per second,
// lookups per second, the database size, SQLite's page cache and peak memory.
//
// A stored object costs what a listing that fills the mirror pays for it: an update that finds no
// row, an insert, and the update of its parent's leaf flag; writes are committed in transactions
// of a fixed number of objects. Lookups are timed twice: each in a transaction of its own, as a
// lone lookup of the object source runs (there SQLite's locking of the file dominates), and all
// inside one read transaction, as a scan that looks up many objects in a row.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

namespace {

namespace fs = boost::filesystem;
using qv::QFSObject;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t filesPerFolder = 999;
constexpr std::int64_t objectsPerTransaction = 10'000;
constexpr int lookups = 200'000;

std::string peakMemory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return line.substr(6);
    return "unknown";
}

QFSObject object(std::int64_t id, std::int64_t parentId, const std::string& cloud, QFSObject::Type type)
{
    QFSObject o;
    o.setId(id);
    o.setParentId(parentId);
    o.setTrunkPath(cloud);
    o.setLocalPath("/home/user" + cloud);
    o.setType(type);
    o.setState(QFSObject::SUPER_COMPLETE);
    o.setSize(static_cast<std::uint64_t>(id) * 7);
    o.setUploaded(QFSObject::TimePoint(std::chrono::seconds(1'600'000'000 + id)));
    o.setLastModified(QFSObject::TimePoint(std::chrono::seconds(1'500'000'000 + id)));
    return o;
}

std::string filePath(std::int64_t folder, std::int64_t file)
{
    return fmt::format("/Backup/folder{}/file{}.dat", folder, file);
}

// PRAGMA cache_size is in pages when positive and in KiB when negative.
std::int64_t pragmaValue(qv::db::SQLConnection& connection, const std::string& name)
{
    auto statement = connection.getNewStatement("benchPragma" + name, "PRAGMA " + name);
    return statement->step() == SQLITE_ROW ? statement->column_int64(0) : 0;
}

double perSecond(std::int64_t count, Clock::duration elapsed)
{
    return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t total = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const std::int64_t folders = std::max<std::int64_t>(1, (total - 2 + filesPerFolder) / (filesPerFolder + 1));
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("qv-bench-%%%%-%%%%");
    qv::db::DAOService::installErrorLog();
    auto service = std::make_shared<qv::db::DAOService>([dir] {
        qv::db::DatabaseSettings s;
        s.varDir = dir;
        s.tmpDir = dir / "tmp";
        s.userName = "bench@example.com";
        s.deviceId = 1;
        s.productCode = "BENCH";
        s.serviceBackend = "live";
        return s;
    });
    qv::db::QFSDAO mirror(service);
    auto& connection = *service->getConnection();

    const auto start = Clock::now();
    std::int64_t stored = 0;
    std::int64_t nextId = 1;
    std::int64_t transactions = 1;
    // Transactions can be neither copied nor moved: each is made in place.
    const auto begin = [&connection] {
        return std::unique_ptr<qv::db::SQLTransaction>(new qv::db::SQLTransaction(connection.startTransaction()));
    };
    auto transaction = begin();
    auto store = [&](const QFSObject& o) {
        mirror.store(o);
        if (++stored % objectsPerTransaction != 0)
            return;
        transaction->commit();
        transaction.reset();
        ++transactions;
        transaction = begin();
    };
    const std::int64_t rootId = nextId++;
    store(object(rootId, rootId, "/", QFSObject::TRUNK_ROOT));
    const std::int64_t backupId = nextId++;
    store(object(backupId, rootId, "/Backup", QFSObject::DIR));
    for (std::int64_t folder = 0; folder < folders && stored < total; ++folder) {
        const std::int64_t folderId = nextId++;
        store(object(folderId, backupId, fmt::format("/Backup/folder{}", folder), QFSObject::DIR));
        for (std::int64_t file = 0; file < filesPerFolder && stored < total; ++file)
            store(object(nextId++, folderId, filePath(folder, file), QFSObject::FILE));
    }
    transaction->commit();
    transaction.reset();
    const auto storeTime = Clock::now() - start;

    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> pickFolder(0, folders - 1);
    std::uniform_int_distribution<std::int64_t> pickFile(0, filesPerFolder - 1);
    auto lookupRate = [&](bool oneTransaction, auto lookup) {
        int found = 0;
        const auto started = Clock::now();
        std::unique_ptr<qv::db::SQLTransaction> reading;
        if (oneTransaction)
            reading = begin();
        for (int done = 0; done < lookups; ++done)
            found += lookup(filePath(pickFolder(random), pickFile(random)));
        reading.reset();
        return std::tuple(found, perSecond(lookups, Clock::now() - started));
    };
    const auto byLocalPath = [&](const std::string& path) {
        return mirror.getByLocalPath("/home/user" + path, qv::SelectionTypes::FILE_ONLY, true).has_value();
    };
    const auto byCloudPath = [&](const std::string& path) {
        return mirror.getByTrunkPath(path, qv::SelectionTypes::PREFER_FILE).has_value();
    };

    std::cout << fmt::format("objects stored:        {} in {} transactions of {}\n", stored, transactions,
                             objectsPerTransaction);
    std::cout << fmt::format("objects stored/s:      {:.0f} (update, insert and parent update each)\n",
                             perSecond(stored, storeTime));
    for (const bool oneTransaction : {false, true}) {
        const char* how = oneTransaction ? "all in one read transaction" : "one transaction each";
        const auto [localFound, localRate] = lookupRate(oneTransaction, byLocalPath);
        std::cout << fmt::format("lookups by local path, {}: {} ({} found), {:.0f}/s\n", how, lookups, localFound,
                                 localRate);
        const auto [cloudFound, cloudRate] = lookupRate(oneTransaction, byCloudPath);
        std::cout << fmt::format("lookups by cloud path, {}: {} ({} found), {:.0f}/s\n", how, lookups, cloudFound,
                                 cloudRate);
    }
    std::cout << fmt::format("database file size:    {} bytes\n",
                             fs::file_size(service->getConnection()->getDatabaseLocation()));
    const std::int64_t cacheSize = pragmaValue(connection, "cache_size");
    const std::int64_t pageSize = pragmaValue(connection, "page_size");
    std::cout << fmt::format("page cache:            cache_size {} ({} KiB), page size {} bytes\n", cacheSize,
                             cacheSize < 0 ? -cacheSize : cacheSize * pageSize / 1024, pageSize);
    std::cout << fmt::format("peak memory (VmHWM):  {}\n", peakMemory());
    service->shutdown();
    fs::remove_all(dir);
    return 0;
}
