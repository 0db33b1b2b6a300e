/*
 * Drives DAOService through its life cycle, from first start through restart, reset, shutdown and
 * logout, and checks which rows and files survive. Each case gets a fresh folder and settings from
 * the fixture; the service obtains those settings through a callback, so a case can edit them and
 * start another service to see the effect. A probe row tells a kept database from a rebuilt one.
 * Outcomes are read through the service itself, the file system, captured log lines or the sqlite3
 * tool. The last cases cover how MiscDAO stores values as JSON text.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "DbTestSupport.h"
#include "core/MiscDAO.h"
#include "core/QFSDAO.h"
#include "utils/SQLiteHelper.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;

namespace {

// dir must stay ahead of settings, whose initializer uses its path. A case's local services are
// destroyed before the fixture, so the database closes before the folder is removed.
struct ServiceFixture {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    fs::path file() const { return dir.path() / "user@example.com.db"; }
    fs::path marker() const { return file().string() + ".baddatabase"; }
};

std::string initTime(DAOService& service)
{
    return service.getMiscDAO()->getValue("DatabaseInitTime").get<std::string>();
}

void addRow(DAOService& service, const std::string& key)
{
    service.getMiscDAO()->setValue(key, "kept");
}

// A missing row reads as JSON null, which differs from "kept", so this returns false rather than
// throwing.
bool hasRow(DAOService& service, const std::string& key)
{
    return service.getMiscDAO()->getValue(key) == nlohmann::json("kept");
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(dao_service, ServiceFixture)

BOOST_AUTO_TEST_CASE(first_start_writes_identity_rows)
{
    LogCapture log;
    auto service = makeService(settings);
    BOOST_TEST(fs::is_regular_file(file()));
    BOOST_TEST(service->getConnection()->isPersistent());
    // Values are stored as JSON text, so the quotes belong to the column: the device id 42 is kept
    // as the string "42". The newline in the fragments below pins the end of the value.
    const std::string rows = sqliteCli(file(), "select strKey || '=' || strValue from MiscTable order by strKey");
    BOOST_TEST(rows.find("ApiKey=\"QV-LINUX\"\n") != std::string::npos);
    BOOST_TEST(rows.find("ClientVersion=\"8.4\"\n") != std::string::npos);
    BOOST_TEST(rows.find("DatabaseVersion=\"8.2\"\n") != std::string::npos);
    BOOST_TEST(rows.find("ServiceBackend=\"live\"\n") != std::string::npos);
    BOOST_TEST(rows.find("hostId=\"42\"\n") != std::string::npos);
    BOOST_TEST(rows.find("DatabaseInitTime=\"") != std::string::npos);
    BOOST_TEST(log.count("Local database " + file().string() + " initialized") == 1);
}

BOOST_AUTO_TEST_CASE(schema_as_sqlite3_shows_it)
{
    {
        auto service = makeService(settings);
        QFSDAO mirror(service);
    }
    const std::string schema = sqliteCli(file(), ".schema");
    BOOST_TEST(schema.find("CREATE TABLE MiscTable (strKey VARCHAR(512) NOT NULL, strValue VARCHAR(512) NOT NULL, "
                           "PRIMARY KEY (strKey));") != std::string::npos);
    BOOST_TEST(schema.find("CREATE TABLE QFSDATA ( " + CREATE_QFSDATA_FIELDS + ", PRIMARY KEY (id));") !=
               std::string::npos);
    for (const char* index :
         {"CREATE INDEX id_key_file_path_1x ON QFSDATA (parentId);",
          "CREATE INDEX id_date_uploaded_1x ON QFSDATA (uploaded desc);",
          "CREATE INDEX id_download_QFSDATA ON QFSDATA (download);",
          "CREATE INDEX id_localPath_1x ON QFSDATA (localPath);", "CREATE INDEX id_size_QFSDATA ON QFSDATA (size);",
          "CREATE INDEX id_lastModified_QFSDATA ON QFSDATA (lastModified);",
          "CREATE INDEX id_basename_cloudpath_QFSDATA ON QFSDATA (basename(cloudpath));",
          "CREATE INDEX getByLocalPath_QFSDATA ON QFSDATA (localPath, state, type);",
          "CREATE INDEX id_cloudPath_QFSDATA ON QFSDATA (cloudPath);"})
        BOOST_TEST(schema.find(index) != std::string::npos, index);
    BOOST_TEST(schema.find("Downloads") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(second_start_keeps_file_and_rows)
{
    std::string firstInit;
    {
        auto service = makeService(settings);
        addRow(*service, "probe");
        firstInit = initTime(*service);
    }
    LogCapture log;
    auto service = makeService(settings);
    BOOST_TEST(hasRow(*service, "probe"));
    BOOST_TEST(initTime(*service) == firstInit);
    BOOST_TEST(log.count("initialized") == 0);
}

BOOST_AUTO_TEST_CASE(identity_changes_rebuild_the_file)
{
    const std::vector<std::function<void(DatabaseSettings&)>> changes = {
        [](DatabaseSettings& s) { s.deviceId = 43; },
        [](DatabaseSettings& s) { s.productCode = "QV-OTHER"; },
        [](DatabaseSettings& s) { s.serviceBackend = "staging"; },
    };
    for (const auto& change : changes) {
        *settings = settingsIn(dir.path());
        // The temporary service closes the file at the end of this statement, before the settings
        // change. From the second pass on, the file still carries the previous change, such as
        // device id 43, so this start with 42 rebuilds it before the probe goes in.
        addRow(*makeService(settings), "probe");
        change(*settings);
        auto service = makeService(settings);
        BOOST_TEST(!hasRow(*service, "probe"));
    }
}

BOOST_AUTO_TEST_CASE(backend_compares_without_case)
{
    addRow(*makeService(settings), "probe");
    settings->serviceBackend = "LIVE";
    BOOST_TEST(hasRow(*makeService(settings), "probe"));
}

BOOST_AUTO_TEST_CASE(older_database_version_is_foreign)
{
    {
        auto service = makeService(settings);
        addRow(*service, "probe");
        // The first start wrote 8.2; putting 8.1 in its place makes the file look like one from an
        // older version, which the next start must discard.
        service->getMiscDAO()->setValue("DatabaseVersion", "8.1");
    }
    BOOST_TEST(!hasRow(*makeService(settings), "probe"));
}

BOOST_AUTO_TEST_CASE(bad_database_marker_rebuilds_at_next_start)
{
    {
        auto service = makeService(settings);
        addRow(*service, "probe");
        // reset() only leaves the marker: the open database keeps serving its rows, and the
        // rebuild waits for the next start, which also removes the marker.
        service->reset();
        BOOST_TEST(fs::exists(marker()));
        BOOST_TEST(hasRow(*service, "probe"));
    }
    auto service = makeService(settings);
    BOOST_TEST(!hasRow(*service, "probe"));
    BOOST_TEST(!fs::exists(marker()));
    BOOST_TEST(fs::exists(file()));
}

BOOST_AUTO_TEST_CASE(constraint_failure_keeps_file_and_rows)
{
    {
        auto service = makeService(settings);
        addRow(*service, "probe");
        QFSDAO mirror(service);
        mirror.store(makeObject(1, 1, "/"));
        auto statement = service->getConnection()->getStatement(
            "dup", "INSERT INTO QFSDATA (" + INSERT_INTO_FIELDS + ") VALUES (1, 1, '', 0, 0, 0, 0, 0, 0, '/', '', "
                                                                  "1, 0, 0)");
        // SQLite may return an extended code, with the primary code in the low byte: 1555 (primary
        // key violation) & 0xff is 19, SQLITE_CONSTRAINT. Such a failure is an ordinary error of
        // the statement, not damage to the file, so no marker may appear.
        BOOST_TEST((statement->step() & 0xff) == SQLITE_CONSTRAINT);
    }
    BOOST_TEST(!fs::exists(marker()));
    auto service = makeService(settings);
    BOOST_TEST(hasRow(*service, "probe"));
    BOOST_TEST(QFSDAO(service).getQFSDataByObjID(1).has_value());
}

BOOST_AUTO_TEST_CASE(corrupt_file_is_marked_and_rebuilt)
{
    {
        // The inner scope closes the stream, so all 4096 bytes are written before the service
        // opens the file. They lack SQLite's header, so the file is rejected as no database.
        std::ofstream garbage(file().string(), std::ios::binary);
        garbage << std::string(4096, 'x');
    }
    // The failed start throws but leaves the marker, and the following start then replaces the
    // file rather than failing again.
    BOOST_CHECK_THROW(makeService(settings), std::runtime_error);
    BOOST_TEST(fs::exists(marker()));
    auto service = makeService(settings);
    BOOST_TEST(!fs::exists(marker()));
    BOOST_TEST(service->getMiscDAO()->getValue("DatabaseVersion") == nlohmann::json("8.2"));
}

BOOST_AUTO_TEST_CASE(unclean_stop_runs_integrity_check)
{
    addRow(*makeService(settings), "probe");
    // With halted set, a healthy file must come through the start intact: the probe stays and
    // nothing reports the database as invalidated.
    settings->halted = true;
    LogCapture log;
    auto service = makeService(settings);
    BOOST_TEST(hasRow(*service, "probe"));
    BOOST_TEST(log.count("DB invalidated") == 0);
}

BOOST_AUTO_TEST_CASE(memory_cache_writes_nothing_to_disk)
{
    settings->persistentCache = false;
    LogCapture log;
    auto service = makeService(settings);
    BOOST_TEST(!service->getConnection()->isPersistent());
    BOOST_TEST(service->getMiscDAO()->getValue("hostId") == nlohmann::json("42"));
    BOOST_TEST(!fs::exists(file()));
    BOOST_TEST(log.count("initialized") == 0);
}

BOOST_AUTO_TEST_CASE(missing_login_or_device_id_refused)
{
    settings->userName.clear();
    BOOST_CHECK_EXCEPTION(makeService(settings), std::runtime_error,
                          [](const auto& e) { return std::string(e.what()) == "Request database before login"; });
    *settings = settingsIn(dir.path());
    settings->deviceId = 0;
    BOOST_CHECK_EXCEPTION(makeService(settings), std::runtime_error, [](const auto& e) {
        return std::string(e.what()) == "Request database before define deviceId";
    });
}

BOOST_AUTO_TEST_CASE(internal_reset_empties_and_recreates_tables)
{
    auto service = makeService(settings);
    QFSDAO mirror(service);
    mirror.store(makeObject(1, 1, "/"));
    addRow(*service, "probe");
    int fired = 0;
    auto listener = service->addAfterResetListener([&] { ++fired; });
    // The listener must fire once per reset. The mirror built before it stays usable: its old row
    // 1 is gone, yet storing row 2 works because the tables exist again.
    service->internalReset();
    BOOST_TEST(fired == 1);
    BOOST_TEST(!hasRow(*service, "probe"));
    BOOST_TEST(!mirror.getQFSDataByObjID(1).has_value());
    mirror.store(makeObject(2, 2, "/"));
    BOOST_TEST(mirror.getQFSDataByObjID(2).has_value());
}

BOOST_AUTO_TEST_CASE(shutdown_only_closes_the_file)
{
    auto service = makeService(settings);
    QFSDAO mirror(service);
    mirror.store(makeObject(1, 1, "/"));
    service->shutdown();
    // After shutdown the service no longer works on the file, so the mirror finds nothing, while
    // the sqlite3 tool still counts the stored row on disk.
    BOOST_TEST(!service->getConnection()->isPersistent());
    BOOST_TEST(sqliteCli(file(), "select count(*) from QFSDATA") == "1\n");
    BOOST_TEST(!mirror.getQFSDataByObjID(1).has_value());
}

BOOST_AUTO_TEST_CASE(logout_removes_file_and_marker)
{
    auto service = makeService(settings);
    service->reset();
    service->logout();
    BOOST_TEST(!fs::exists(file()));
    BOOST_TEST(!fs::exists(marker()));
}

// The default journal: a write-ahead log, every commit synced before it returns.
BOOST_AUTO_TEST_CASE(the_file_keeps_a_write_ahead_log_synced_at_every_commit)
{
    auto service = makeService(settings);
    // The journal mode is recorded in the file, so another process can read it. The synchronous
    // setting belongs to a connection and has to be asked of the service's own; 2 means FULL.
    BOOST_TEST(sqliteCli(file(), "pragma journal_mode") == "wal\n");
    auto statement = service->getConnection()->getStatement("synchronous", "pragma synchronous");
    BOOST_TEST_REQUIRE(statement->step() == SQLITE_ROW);
    BOOST_TEST(statement->column_int(0) == 2);
}

// A process killed in WAL mode leaves the write-ahead log and its index beside the file. Whatever
// deletes the file takes them along, so that nothing of the old database stays in VarDir.
BOOST_AUTO_TEST_CASE(deleting_the_file_takes_the_write_ahead_files_along)
{
    const fs::path wal = file().string() + "-wal";
    const fs::path shm = file().string() + "-shm";
    for (const bool logout : {false, true}) {
        BOOST_TEST_CONTEXT((logout ? "logout" : "rebuild at the next start"))
        {
            settings->journalMode = "WAL";
            const fs::path keep = dir.path() / "kept";
            fs::create_directories(keep);
            {
                auto service = makeService(settings);
                addRow(*service, "probe");
                // On the rebuild pass the marker condemns the file; on the logout pass the file
                // stays valid, so the next service opens it and then logs out.
                if (!logout)
                    service->reset();
                // What a kill at this point leaves behind.
                BOOST_TEST_REQUIRE(fs::exists(wal));
                // SQLite removes both files when the last connection closes cleanly, so they are
                // copied while the service is open and put back after it has closed.
                fs::copy_file(wal, keep / "wal", fs::copy_options::overwrite_existing);
                fs::copy_file(shm, keep / "shm", fs::copy_options::overwrite_existing);
            }
            fs::copy_file(keep / "wal", wal, fs::copy_options::overwrite_existing);
            fs::copy_file(keep / "shm", shm, fs::copy_options::overwrite_existing);
            // In DELETE mode the new service creates no write-ahead files of its own, so one found
            // below would be a leftover.
            settings->journalMode = "DELETE";
            auto service = makeService(settings);
            // A committed row outlives the kill; a rebuild drops it.
            BOOST_TEST(hasRow(*service, "probe") == logout);
            if (logout) {
                service->logout();
                BOOST_TEST(!fs::exists(file()));
            }
            BOOST_TEST(!fs::exists(wal));
            BOOST_TEST(!fs::exists(shm));
            BOOST_TEST(!fs::exists(marker()));
        }
    }
}

BOOST_AUTO_TEST_CASE(logout_in_wal_mode_leaves_nothing_behind)
{
    settings->journalMode = "WAL";
    auto service = makeService(settings);
    addRow(*service, "probe");
    service->logout();
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".baddatabase"})
        BOOST_TEST(!fs::exists(file().string() + suffix), suffix);
}

BOOST_AUTO_TEST_CASE(file_name_stays_inside_var_dir)
{
    BOOST_TEST(DAOService::databaseFileName("user@example.com") == "user@example.com");
    // Slashes become %2F and the first dot %2E, so the name can neither leave the folder nor start
    // with a dot; later dots stay. Thus "../" turns into "%2E.%2F".
    BOOST_TEST(DAOService::databaseFileName("../../etc/x") == "%2E.%2F..%2Fetc%2Fx");
    BOOST_TEST(DAOService::databaseFileName(std::string("a\0b", 3)) == "a%00b");
    // The percent sign is escaped too, so a literal "%2F" in a name can't be mistaken for an
    // encoded slash.
    BOOST_TEST(DAOService::databaseFileName("50%") == "50%25");
    settings->userId = "../evil";
    auto service = makeService(settings);
    BOOST_TEST(fs::path(service->getConnection()->getDatabaseLocation()).parent_path() == dir.path());
}

BOOST_AUTO_TEST_CASE(statement_tracing_follows_log_sqlite)
{
    struct Row {
        const char* level;
        int selects;
        int inserts;
    };
    // Each row gives a level and the number of log lines expected for one read and one write:
    // "Mod" traces only the write, "all" traces both.
    for (const Row& row : std::vector<Row>{{"no", 0, 0}, {"Mod", 0, 1}, {"all", 1, 1}}) {
        settings->logSqlite = row.level;
        auto service = makeService(settings);
        // Created after the service so that statements run at startup aren't counted.
        LogCapture log;
        service->getMiscDAO()->setValue("traced", 1);
        service->getMiscDAO()->getValue("traced");
        BOOST_TEST(log.count("SQLite: SELECT strValue FROM MiscTable WHERE strkey = 'traced'") == row.selects);
        BOOST_TEST(log.count("SQLite: INSERT OR REPLACE INTO MiscTable (strKey, strValue) VALUES ('traced', '1')") ==
                   row.inserts);
    }
}

BOOST_AUTO_TEST_CASE(traced_statements_mask_secret_members_they_carry)
{
    settings->logSqlite = "all";
    auto service = makeService(settings);
    LogCapture log;
    const nlohmann::json record{{"bucket", "b1"}, {"sessionToken", "SESSION-TOKEN-TRACED"}};
    service->getMiscDAO()->setValue("record", record);
    BOOST_TEST(log.count("SQLite: INSERT OR REPLACE INTO MiscTable") == 1);
    BOOST_TEST(log.count("SESSION-TOKEN-TRACED") == 0);
    // The plain member must still show up: masking hides the token, not the whole record.
    BOOST_TEST(log.count("b1") >= 1);
}

// Any thread reads the misc table and runs traced statements while a database reset (device
// action, logout, shutdown) replaces the table object on another thread.
BOOST_AUTO_TEST_CASE(misc_table_and_tracing_survive_resets_on_another_thread)
{
    settings->persistentCache = false;
    settings->logSqlite = "all";
    auto service = makeService(settings);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const auto misc = service->getMiscDAO();
            reads += misc != nullptr;
        }
    });
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        // Even rounds set "mod", odd ones "all", so the level changes with each reset while the
        // reader keeps fetching the table object.
        settings->logSqlite = round % 2 ? "all" : "mod";
        service->internalReset();
        service->getMiscDAO()->getValue("DatabaseVersion");
    }
    stop = true;
    reader.join();
    BOOST_TEST(reads > 0);
}

BOOST_AUTO_TEST_CASE(user_id_names_the_file)
{
    settings->userId = "12345";
    auto service = makeService(settings);
    BOOST_TEST(service->getConnection()->getDatabaseLocation() == (dir.path() / "12345.db").string());
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_FIXTURE_TEST_SUITE(misc_dao, ServiceFixture)

BOOST_AUTO_TEST_CASE(values_round_trip_as_json)
{
    auto service = makeService(settings);
    auto misc = service->getMiscDAO();
    misc->setValue("k", "first");
    misc->setValue("k", "8.2");
    // The second write replaced the first, hence one row. Its text is 8.2 plus two quotes, five
    // characters, which shows that the value was stored as a JSON string and not as a number.
    BOOST_TEST(sqliteCli(file(), "select count(*), strValue, length(strValue) from MiscTable where strKey='k'") ==
               "1|\"8.2\"|5\n");
    BOOST_TEST(misc->getValue("k") == nlohmann::json("8.2"));
    const auto object = nlohmann::json::parse(R"({"Version":"8.4","AttemptsLeft":2})");
    misc->setValue("AutoupgradeAttempt", object);
    BOOST_TEST(misc->getValue("AutoupgradeAttempt") == object);
}

BOOST_AUTO_TEST_CASE(missing_empty_and_broken_values)
{
    auto service = makeService(settings);
    auto misc = service->getMiscDAO();
    BOOST_TEST(misc->getValue("never").is_null());
    // Written with raw SQL to get texts that are not valid JSON into the table. An empty text
    // reads as null like a missing row, whereas broken JSON gives a discarded value, so a caller
    // that must tell them apart has to test is_discarded().
    service->getConnection()->exec("insert into MiscTable values ('empty', ''), ('broken', '{nope')");
    BOOST_TEST(misc->getValue("empty").is_null());
    BOOST_TEST(misc->getValue("broken").is_discarded());
}

BOOST_AUTO_TEST_CASE(invalid_utf8_is_refused)
{
    auto service = makeService(settings);
    auto misc = service->getMiscDAO();
    // The byte 0xFF can't occur in UTF-8, so turning the string into JSON text throws, and no row
    // is written.
    BOOST_CHECK_THROW(misc->setValue("bad", std::string("\xFF")), nlohmann::json::exception);
    BOOST_TEST(misc->getValue("bad").is_null());
}

BOOST_AUTO_TEST_SUITE_END()
