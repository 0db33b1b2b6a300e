// The local database driven from three threads at once: one thread keeps writing the file-access
// history, another the key-value table, while the case trims the history and resets the database
// twice; then the writers stop, the local server (on a port the system picks) stops, and logging
// out removes the database file from the work folder. What a writer throws is caught on its thread,
// counted and checked after the join.
#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/AccountInfo.h"
#include "core/DAOService.h"
#include "core/Lifecycle.h"
#include "core/MiscDAO.h"
#include "core/QFSObject.h"
#include "core/SettingsManager.h"
#include "daemon/FileWatcher.h"
#include "localrest/FileAccessHistoryDAO.h"
#include "localrest/HttpServer.h"
#include "test/common/ThreadFailures.h"
#include "utils/FileUtil.h"
#include "utils/SQLiteHelper.h"

namespace qv::selftest::database_threads {

inline void allocationFailed()
{
    std::fputs("Memory allocation failed, terminating\n", stdout);
    std::fflush(stdout);
    std::set_new_handler(nullptr);
}

inline void historyLoop(const std::atomic<bool>& stop)
{
    while (!stop) {
        try {
            qv::QFSObject object;
            object.setLocalPath("/foo");
            object.setTrunkPath("/bar");
            qv::svc<qv::db::FileAccessHistoryDAO>()->store(qv::JobSetPtr(), object, qv::QFSObject::Event(0), "");
        } catch (const std::exception& e) {
            qv::println("{}", e.what());
            throw;
        }
    }
}

inline void miscLoop(const std::atomic<bool>& stop)
{
    static const nlohmann::json value = "val";
    std::uint64_t counter = 0;
    while (!stop) {
        try {
            std::this_thread::sleep_for(std::chrono::microseconds(50000));
            const std::string key = fmt::format("{}", counter);
            auto connection = qv::svc<qv::db::DAOService>()->getConnection();
            std::lock_guard lock(connection->mutex());
            qv::shadow<qv::db::MiscDAO>()->setValue(key, value);
            ++counter;
        } catch (const std::exception& e) {
            qv::println("{}", e.what());
            throw;
        }
    }
}

} // namespace qv::selftest::database_threads

BOOST_AUTO_TEST_CASE(SQLiteTest)
{
    using namespace qv::selftest::database_threads;
    std::set_new_handler(allocationFailed);
    static const char* const words[] = {"SQLiteTest", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    const auto cwd = boost::filesystem::current_path();
    struct statfs facts {};
    if (::statfs(cwd.c_str(), &facts) == 0 && qv::isRemoteFileSystem(long(facts.f_type)))
        return;
    const std::string dbFn = (cwd / "SQLiteTest.db").string();
    std::remove(dbFn.c_str());
    settings->put(qv::KEY_VAR_DIR, cwd.string());
    // A port the system picks, on loopback only: a taken port can never end the run.
    settings->put("WebUIPort", "0");
    settings->put("WebUIAddress", "127.0.0.1");
    settings->put(qv::KEY_USER_NAME, "SQLiteTest");
    qv::svc<qv::AccountInfo>()->setDeviceId(1);
    qv::svc<qv::http::server3::server>().instantiate();
    BOOST_REQUIRE(!!qv::svc<qv::http::server3::server>());

    std::atomic<bool> stop{false};
    qv::selftest::ThreadFailures failures;
    std::thread history([&] { failures.run([&] { historyLoop(stop); }); });
    std::thread misc([&] { failures.run([&] { miscLoop(stop); }); });
    try {
        for (int pass = 0; pass < 2; ++pass) {
            qv::svc<qv::db::FileAccessHistoryDAO>()->clearOld();
            qv::svc<qv::db::DAOService>()->internalReset();
            BOOST_CHECK_EQUAL(qv::svc<qv::db::DAOService>()->getConnection()->getDatabaseLocation(), dbFn);
        }
    } catch (const std::exception& e) {
        qv::println("{}", e.what());
        BOOST_ERROR("the database passes failed: " << e.what());
    }
    stop = true;
    misc.join();
    history.join();
    QV_CHECK_NO_THREAD_FAILURES(failures);
    if (!!qv::svc<qv::http::server3::server>())
        qv::svc<qv::http::server3::server>()->handle_stop();
    qv::prepareExit = true;
    BOOST_CHECK_NO_THROW(qv::svc<qv::db::DAOService>()->logout());
    // Checked before the case's own removal, so that only logout can have removed the file.
    BOOST_CHECK(!qv::util::existsRegularFile(dbFn));
    std::remove(dbFn.c_str());
}
