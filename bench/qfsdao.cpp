// Fills the cloud mirror with a tree of folders and files (1,000,000 objects unless given another
// count), committing in batches of about 3 seconds as the cloud listings do, then looks objects up
// by local and cloud path (each for at most 20 s). Prints objects stored per second, lookups per
// second and peak memory.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <tuple>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "core/DAOService.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

namespace {

namespace fs = boost::filesystem;
using qv::QFSObject;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t filesPerFolder = 999;
constexpr auto batchLength = std::chrono::seconds(3);
constexpr int localLookups = 200'000;
constexpr auto lookupTimeLimit = std::chrono::seconds(20);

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
    std::int64_t batches = 0;
    auto transaction = std::unique_ptr<qv::db::SQLTransaction>(new qv::db::SQLTransaction(connection.startTransaction()));
    auto store = [&](const QFSObject& o) {
        mirror.store(o);
        ++stored;
        if (transaction->getLasted() < batchLength)
            return;
        transaction.reset();
        ++batches;
        transaction = std::unique_ptr<qv::db::SQLTransaction>(new qv::db::SQLTransaction(connection.startTransaction()));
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
    transaction.reset();
    const auto storeTime = Clock::now() - start;

    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> pickFolder(0, folders - 1);
    std::uniform_int_distribution<std::int64_t> pickFile(0, filesPerFolder - 1);
    auto lookupRate = [&](int limit, auto lookup) {
        int done = 0;
        int found = 0;
        const auto begin = Clock::now();
        while (done < limit && Clock::now() - begin < lookupTimeLimit) {
            found += lookup(filePath(pickFolder(random), pickFile(random)));
            ++done;
        }
        return std::tuple(done, found, perSecond(done, Clock::now() - begin));
    };
    const auto [localDone, localFound, localRate] = lookupRate(localLookups, [&](const std::string& path) {
        return mirror.getByLocalPath("/home/user" + path, qv::SelectionTypes::FILE_ONLY, true).has_value();
    });
    // The cloud path column has no index of its own, so these lookups scan the table.
    const auto [cloudDone, cloudFound, cloudRate] = lookupRate(localLookups, [&](const std::string& path) {
        return mirror.getByTrunkPath(path, qv::SelectionTypes::PREFER_FILE).has_value();
    });

    std::cout << fmt::format("objects stored:        {}\n", stored);
    std::cout << fmt::format("commit batches:        {}\n", batches + 1);
    std::cout << fmt::format("objects stored/s:      {:.0f}\n", perSecond(stored, storeTime));
    std::cout << fmt::format("lookups by local path: {} ({} found), {:.0f}/s\n", localDone, localFound, localRate);
    std::cout << fmt::format("lookups by cloud path: {} ({} found), {:.0f}/s\n", cloudDone, cloudFound, cloudRate);
    std::cout << fmt::format("database file size:    {} bytes\n",
                             fs::file_size(service->getConnection()->getDatabaseLocation()));
    std::cout << fmt::format("peak memory (VmHWM):  {}\n", peakMemory());
    service->shutdown();
    fs::remove_all(dir);
    return 0;
}
