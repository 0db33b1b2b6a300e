/*
 * Checks the decisions made before a local file is uploaded: whether to ignore it, whether it
 * differs from the mirror's record, and which name a local version gets. The rules read their
 * settings through a provider that returns one shared variable, so a test changes that variable
 * and the next call sees it. Upload cases write a real file with a chosen time, store a record
 * with its own time and size, and compare the answer. Version names depend on which files exist,
 * so those cases create them step by step.
 */
#include <fstream>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include "DbTestSupport.h"
#include "core/QFSDAO.h"
#include "core/UploadRules.h"

using namespace qv;
using namespace qv::db;
using namespace qv::test;
namespace data = boost::unit_test::data;

namespace {

// Shared by the provider and the tests. It lives at namespace scope, so the provider can still
// read it after a fixture is gone.
UploadRuleSettings ruleSettings;

// Restores the defaults before a test, so that an option set by one case does not leak into the
// next. The provider copies the variable when called, so later edits take effect without
// installing it again.
struct RulesSettingsFixture {
    RulesSettingsFixture()
    {
        ruleSettings = UploadRuleSettings();
        // A list of names separated by slashes, where * is a wildcard. A name has to match in
        // full: neither "QDusktop.ini" nor "Dusktop.initial" is caught by the first entry.
        ruleSettings.vetoFiles = "/Dusktop.ini/:2x_*/Tamp/";
        UploadRules::setSettingsProvider([] { return ruleSettings; });
    }
};

struct IgnoreCase {
    std::string path;
    fs::file_type type;
    // Value of the returned error code: 0 to keep the file, 1 for an ignored name, 2 for control
    // symbols, 3 for invalid UTF-8, 4 for a special OS path and 5 for a special file type.
    int expected;
};

std::ostream& operator<<(std::ostream& out, const IgnoreCase& c)
{
    return out << c.path << " type " << int(c.type);
}

// Some rows mark the limits of a rule. "/tmpx/y" is not inside "/tmp", and "thumbs.db" differs in
// case from the ignored "Thumbs.db". A missing or unreadable file is not ignored on that account.
const std::vector<IgnoreCase> ignoreCases = {
    {"/home/Dusktop.ini", fs::regular_file, 1},
    {"/home/QDusktop.ini", fs::regular_file, 0},
    {"/home/Dusktop.initial/qwer", fs::regular_file, 0},
    {"/home/:2x_store", fs::regular_file, 1},
    {"/home/:2xstore/qwer", fs::regular_file, 0},
    {"/a/.DS_Store", fs::regular_file, 1},
    {"/a/._.DS_Store", fs::regular_file, 1},
    {"/a/Thumbs.db", fs::regular_file, 1},
    {"/a/~$report.docx", fs::regular_file, 1},
    {"/a/$RECYCLE.BIN", fs::directory_file, 1},
    {"/a/.#lock", fs::regular_file, 1},
    {"/a/.Spotlight-V100", fs::directory_file, 1},
    {"/a/Network Trash Folder", fs::directory_file, 1},
    {"/a/thumbs.db", fs::regular_file, 0},
    {"/a/b\tc", fs::regular_file, 2},
    {"/a/\xFF\xFE", fs::regular_file, 0},
    {"/tmp/x", fs::regular_file, 4},
    {"/proc/1/status", fs::regular_file, 4},
    {"/tmpx/y", fs::regular_file, 0},
    {"/a/link", fs::symlink_file, 5},
    {"/a/fifo", fs::fifo_file, 5},
    {"/a/dev", fs::block_file, 5},
    {"/a/missing", fs::file_not_found, 0},
    {"/a/unreadable", fs::status_error, 0},
    {"/a/plain.txt", fs::regular_file, 0},
    {"/a/folder", fs::directory_file, 0},
};

void writeFile(const fs::path& path, const std::string& content, std::time_t mtime)
{
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // since a later flush would replace it with the current time.
    std::ofstream(path.string(), std::ios::binary) << content;
    fs::last_write_time(path, mtime);
}

// The base is built first, so the default settings are in place before the rules exist. The
// members then follow their dependencies, from the directory to the mirror that the rules use.
struct UploadFixture : RulesSettingsFixture {
    TempDir dir;
    std::shared_ptr<DatabaseSettings> settings = std::make_shared<DatabaseSettings>(settingsIn(dir.path()));
    std::shared_ptr<DAOService> service = makeService(settings);
    std::shared_ptr<QFSDAO> mirror = std::make_shared<QFSDAO>(service);
    UploadRules rules{mirror};
    fs::path file = dir.path() / "doc.txt";

    // Records an object for the same local path with the given time and size, leaving the file on
    // disk alone, so the two sides can be made to differ.
    void cache(std::time_t mtime, std::uint64_t size)
    {
        auto object = makeObject(10, 1, "/doc.txt");
        object.setLocalPath(file);
        object.setLastModified(seconds(mtime));
        object.setSize(size);
        mirror->store(object);
    }
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(upload_rules, RulesSettingsFixture)

BOOST_DATA_TEST_CASE(ignore_decisions, data::make(ignoreCases), c)
{
    // The status is made from the type in the table, so the paths in the cases need not exist.
    const auto code = UploadRules::shouldIgnoreFile(c.path, fs::file_status(c.type));
    BOOST_TEST(code.value() == c.expected);
    // The category is checked for real reasons only, as a code of 0 just means that nothing was
    // found.
    if (c.expected != 0)
        BOOST_TEST(code.category().name() == std::string("ignore_file"));
}

BOOST_AUTO_TEST_CASE(invalid_utf8_only_when_disallowed)
{
    ruleSettings.allowInvalidUtf8Names = false;
    // 0xFF and 0xFE cannot occur in UTF-8. The same name gives 0 under the default settings in the
    // table above. The next name holds two valid two-byte letters and passes.
    BOOST_TEST(UploadRules::shouldIgnoreFile("/a/\xFF\xFE", fs::file_status(fs::regular_file)).value() == 3);
    BOOST_TEST(!UploadRules::shouldIgnoreFile("/a/\xC3\xA9t\xC3\xA9", fs::file_status(fs::regular_file)));
}

BOOST_AUTO_TEST_CASE(reason_messages)
{
    // The index is the code's value. Both 0 and 6, which lies past the last reason, give an empty
    // text.
    const std::vector<std::string> messages = {"",
                                               "automatically ignored",
                                               "having unacceptable control symbols",
                                               "having unacceptable utf8 codepoints",
                                               "located in OS special path",
                                               "is special file type",
                                               ""};
    for (int value = 0; value < int(messages.size()); ++value)
        BOOST_TEST(ignoreFileCategory().message(value) == messages[std::size_t(value)]);
}

BOOST_FIXTURE_TEST_CASE(upload_decisions, UploadFixture)
{
    struct Row {
        const char* what;
        std::string content;
        std::time_t localTime;
        // Time and then size of the mirror's record, or nothing when the file is unknown there.
        std::optional<std::pair<std::time_t, std::uint64_t>> cached;
        bool expected;
    };
    // A changed time is enough for an upload even when the sizes agree, as with 2000 against 1000
    // at 3 bytes. The exception is a file that is empty on both sides, where there is no content
    // to send.
    const std::vector<Row> rows = {
        {"not cached", "abc", 1000, std::nullopt, true},
        {"same time and size", "abc", 1000, std::pair<std::time_t, std::uint64_t>{1000, 3}, false},
        {"other time and size", "abcd", 2000, std::pair<std::time_t, std::uint64_t>{1000, 3}, true},
        {"other time, same size", "abc", 2000, std::pair<std::time_t, std::uint64_t>{1000, 3}, true},
        {"empty both, time changed", "", 2000, std::pair<std::time_t, std::uint64_t>{1000, 0}, false},
        {"same time, size changed", "abcdef", 1000, std::pair<std::time_t, std::uint64_t>{1000, 3}, true},
    };
    for (const Row& row : rows) {
        // The rows share one service and one path, so the store is reset before the next row sets
        // up its own record.
        service->internalReset();
        writeFile(file, row.content, row.localTime);
        if (row.cached)
            cache(row.cached->first, row.cached->second);
        BOOST_TEST(rules.shouldUploadFile(file) == row.expected, row.what);
    }
}

BOOST_FIXTURE_TEST_CASE(revert_puts_cloud_time_back, UploadFixture)
{
    ruleSettings.revertLastModifyTime = true;
    writeFile(file, "abc", 2000);
    cache(1000, 3);
    LogCapture log;
    // With equal sizes and different times the answer would be true by default. With this option
    // the file's time goes from 2000 back to 1000 instead, and no upload is asked for.
    BOOST_TEST(!rules.shouldUploadFile(file));
    BOOST_TEST(fs::last_write_time(file) == 1000);
    BOOST_TEST(log.count("File last modify time was updated to 1000 same as of the cloud object while "
                         "differentiation. Old value 2000") == 1);
}

BOOST_FIXTURE_TEST_CASE(differentiation_is_logged_on_request, UploadFixture)
{
    ruleSettings.logObjectDifferentiation = true;
    writeFile(file, "abcd", 2000);
    LogCapture log;
    BOOST_TEST(rules.shouldUploadFile(file));
    // The first call ran without a record and logs that none was found. The second finds this one
    // and logs its time and size beside the file's 2000 and 4.
    cache(1000, 3);
    BOOST_TEST(rules.shouldUploadFile(file));
    BOOST_TEST(log.count("Differentiation file " + file.string() + " modify time 2000 size 4. QFSObject not found") ==
               1);
    BOOST_TEST(log.count("Differentiation file " + file.string() +
                         " modify time 2000 size 4. QFSObject modify time: 1000 size 3 isFile true") == 1);
}

BOOST_AUTO_TEST_CASE(version_names)
{
    TempDir dir;
    auto file = [&](const std::string& name) {
        std::ofstream((dir.path() / name).string()) << "x";
    };
    auto object = [&](const std::string& name, QFSObject::Type type) {
        QFSObject o;
        o.setType(type);
        o.setLocalPath(dir.path() / name);
        return o;
    };
    const auto p = dir.path();
    // No such file exists yet, so the name is free and comes back unchanged.
    BOOST_TEST(UploadRules::createLocalVersionFileName(object("new.msi", QFSObject::FILE)) == p / "new.msi");
    file("report.2017-03-03.msi");
    const auto msi = object("report.2017-03-03.msi", QFSObject::FILE);
    // The number goes before the last extension, so the dots in the date stay part of the stem.
    // Once (1) is taken as well, the next call moves on to (2).
    BOOST_TEST(UploadRules::createLocalVersionFileName(msi) == p / "report.2017-03-03(1).msi");
    file("report.2017-03-03(1).msi");
    BOOST_TEST(UploadRules::createLocalVersionFileName(msi) == p / "report.2017-03-03(2).msi");
    file("backup.tar.gz");
    // A double extension such as ".tar.gz" is kept whole, and the "TAR.xz" case below shows that
    // capitals do not matter.
    BOOST_TEST(UploadRules::createLocalVersionFileName(object("backup.tar.gz", QFSObject::FILE)) ==
               p / "backup(1).tar.gz");
    file("Backup.TAR.xz");
    BOOST_TEST(UploadRules::createLocalVersionFileName(object("Backup.TAR.xz", QFSObject::FILE)) ==
               p / "Backup(1).TAR.xz");
    fs::create_directory(p / "docs.v2");
    // A directory has no extension to protect, so the number follows the full name, ".v2"
    // included.
    BOOST_TEST(UploadRules::createLocalVersionFileName(object("docs.v2", QFSObject::DIR)) == p / "docs.v2(1)");
}

BOOST_AUTO_TEST_CASE(last_version_names)
{
    TempDir dir;
    const auto p = dir.path();
    BOOST_TEST(UploadRules::findLastLocalVersionFileName(p / "a.txt") == p / "a.txt");
    std::ofstream((p / "a.txt").string()) << "x";
    BOOST_TEST(UploadRules::findLastLocalVersionFileName(p / "a.txt") == p / "a.txt");
    std::ofstream((p / "a(1).txt").string()) << "x";
    std::ofstream((p / "a(2).txt").string()) << "x";
    std::ofstream((p / "a(4).txt").string()) << "x";
    // The search counts up from 1 and stops at the first gap. With (3) absent, a(4).txt is not
    // reached and (2) is the last version.
    BOOST_TEST(UploadRules::findLastLocalVersionFileName(p / "a.txt") == p / "a(2).txt");
}

BOOST_AUTO_TEST_SUITE_END()
