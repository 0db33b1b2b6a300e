#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/FileUtil.h"

namespace fs = boost::filesystem;
using qv::Path;
namespace util = qv::util;

namespace {

struct TempDir {
    TempDir() : root(fs::temp_directory_path() / fs::unique_path("qv-fileutil-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(root);
    }
    ~TempDir()
    {
        util::fileMetadataCacheExpirationTimeSeconds = 0;
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    void write(const Path& path, const std::string& text) const
    {
        std::ofstream(path.native(), std::ios::binary) << text;
    }
    Path root;
};

} // namespace

BOOST_FIXTURE_TEST_SUITE(file_util, TempDir)

BOOST_AUTO_TEST_CASE(queries_without_cache_reflect_changes)
{
    const auto file = root / "f.txt";
    BOOST_TEST(!util::existsPath(file));
    BOOST_TEST(util::toString(util::fileStatus(file)) == "file_not_found");
    write(file, "hello world!");
    BOOST_TEST(util::existsRegularFile(file));
    BOOST_TEST(util::existsPath(file));
    BOOST_TEST(!util::existsDirectory(file));
    BOOST_TEST(util::existsDirectory(root));
    BOOST_TEST(util::fileSize(file) == 12u);
    write(file, "");
    BOOST_TEST(util::fileSize(file) == 0u);
    BOOST_TEST(util::fileSize(root) == 0u);
    BOOST_TEST(util::fileSize(root / "missing") == 0u);
    BOOST_TEST(util::isEmpty(file));
    BOOST_TEST(!util::isEmpty(root));
    BOOST_TEST(util::isEmpty(root / "missing"));
}

BOOST_AUTO_TEST_CASE(cache_keeps_values_but_not_missing_files)
{
    util::fileMetadataCacheExpirationTimeSeconds = 60;
    const auto file = root / "cached.txt";
    BOOST_TEST(!util::existsRegularFile(file));
    write(file, "12345");
    BOOST_TEST(util::existsRegularFile(file)); // missing files are never cached
    BOOST_TEST(util::fileSize(file) == 5u);
    write(file, "1234567890");
    BOOST_TEST(util::fileSize(file) == 5u); // the old size until the entry expires
    util::fileMetadataCacheExpirationTimeSeconds = 0;
    BOOST_TEST(util::fileSize(file) == 10u);
}

// One read of a path's facts answers as the three queries do, for every kind of thing at a path,
// with the metadata cache off and on.
BOOST_AUTO_TEST_CASE(file_facts_answer_as_the_single_queries)
{
    write(root / "f.txt", "hello");
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "f.txt", root / "link");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_directory_symlink(root / "dir", root / "dirlink");
    BOOST_REQUIRE(::mkfifo((root / "pipe").c_str(), 0600) == 0);
    fs::create_directory(root / "closed");
    write(root / "closed" / "inside", "abc");
    fs::permissions(root / "closed", fs::no_perms);
    for (const int cache : {0, 60}) {
        util::fileMetadataCacheExpirationTimeSeconds = cache;
        for (const char* name : {"f.txt", "dir", "link", "dangling", "dirlink", "pipe", "missing", "f.txt/below",
                                 "closed/inside", ""}) {
            const Path path = *name ? root / name : Path();
            const auto facts = util::fileFacts(path);
            BOOST_TEST(util::toString(facts.status) == util::toString(util::fileStatus(path)), name << " " << cache);
            BOOST_TEST(facts.size == util::fileSize(path), name << " " << cache);
            BOOST_TEST((facts.lastWrite == util::lastWriteTime(path)), name << " " << cache);
        }
    }
    BOOST_TEST(util::fileFacts(root / "f.txt").size == 5u);
    BOOST_TEST(util::toString(util::fileFacts(root / "link").status) == util::toString(fs::file_status(fs::regular_file)));
    fs::permissions(root / "closed", fs::owner_all);
}

BOOST_AUTO_TEST_CASE(file_type_names)
{
    BOOST_TEST(util::toString(fs::file_status(fs::file_type(9))) == "not a valid enumeration constant");
    BOOST_TEST(util::toString(fs::file_status(fs::directory_file)) == "directory_file");
    BOOST_TEST(util::toString(fs::file_status(fs::type_unknown)) == "type_unknown");
    BOOST_TEST(util::toString(fs::file_status(fs::status_error)) == "status_error");
}

BOOST_AUTO_TEST_CASE(prepare_dir_leaves_what_is_not_a_folder)
{
    write(root / "file", "mine");
    fs::create_symlink(root / "file", root / "link");
    fs::create_symlink(root / "nowhere", root / "dangling");
    for (const auto& path : {root / "file", root / "link", root / "dangling", root / "file" / "below"}) {
        BOOST_TEST(!util::prepareDir(path), path);
        BOOST_TEST(!fs::is_directory(path), path);
    }
    BOOST_TEST(util::fileToString(root / "file").value_or("") == "mine");
    BOOST_TEST(fs::is_symlink(root / "link"));
    BOOST_TEST(fs::is_symlink(root / "dangling"));
    BOOST_TEST(!util::stringTofile("x", root / "file" / "inside.txt"));
    BOOST_TEST(util::fileToString(root / "file").value_or("") == "mine");
}

BOOST_AUTO_TEST_CASE(prepare_dir)
{
    BOOST_TEST(util::prepareDir(root / "new" / "deep" / "dir"));
    BOOST_TEST(fs::is_directory(root / "new" / "deep" / "dir"));
    write(root / "new" / "keep.txt", "k");
    BOOST_TEST(util::prepareDir(root / "new"));
    BOOST_TEST(fs::exists(root / "new" / "keep.txt"));
    const auto cwd = fs::current_path();
    fs::current_path(root);
    const bool relative = util::prepareDir("rel/a");
    fs::current_path(cwd);
    BOOST_TEST(relative);
    BOOST_TEST(fs::is_directory(root / "rel" / "a"));
}

BOOST_AUTO_TEST_CASE(whole_file_read_and_write)
{
    const auto file = root / "not" / "yet" / "there.txt";
    BOOST_TEST(util::stringTofile("str", file));
    BOOST_TEST(util::fileToString(file).value_or("") == "str");
    BOOST_TEST(util::stringTofile("a", file));
    BOOST_TEST(util::fileToString(file).value_or("") == "a");
    const std::string binary("\0\xff\r\n", 4);
    BOOST_TEST(util::stringTofile(binary, file));
    BOOST_TEST(util::fileToString(file).value_or("") == binary);
    BOOST_TEST(!util::fileToString(root / "missing").has_value());
    BOOST_TEST(!util::stringTofile("x", root)); // a directory cannot be written as a file
}

BOOST_AUTO_TEST_CASE(concurrent_writes_to_one_path_never_interleave)
{
    const auto file = root / "shared.txt";
    std::vector<std::thread> writers;
    for (char c : std::string("abcdef"))
        writers.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i)
                util::stringTofile(std::string(4096, c), file);
        });
    for (auto& writer : writers)
        writer.join();
    const auto content = util::fileToString(file).value_or("");
    BOOST_REQUIRE(content.size() == 4096u);
    BOOST_TEST(content == std::string(4096, content.front()));
}

BOOST_AUTO_TEST_CASE(removal)
{
    fs::create_directories(root / "A" / "B" / "C");
    write(root / "A" / "B" / "f", "f");
    BOOST_TEST(!util::remove(root / "A")); // not empty
    BOOST_TEST(util::remove_all(root / "A") == 4u);
    BOOST_TEST(!fs::exists(root / "A"));
    BOOST_TEST(!util::remove(root / "A"));
    fs::create_directories(root / "full" / "inner");
    BOOST_CHECK_THROW(util::removeThrowError(root / "full"), fs::filesystem_error);
    write(root / "single", "s");
    BOOST_TEST(util::remove(root / "single"));
}

BOOST_AUTO_TEST_CASE(move_write_test_and_times)
{
    write(root / "from", "content");
    write(root / "to", "old");
    util::fileMove(root / "from", root / "to");
    BOOST_TEST(!fs::exists(root / "from"));
    BOOST_TEST(util::fileToString(root / "to").value_or("") == "content");
    BOOST_CHECK_THROW(util::fileMove(root / "missing", root / "elsewhere"), std::exception);

    BOOST_TEST(util::isWriteAllowed(root));
    BOOST_TEST(!fs::exists(root / "_test_write_permission"));
    BOOST_TEST(!util::isWriteAllowed(root / "missing"));

    const auto stamp = util::toTimePoint(1514764800);
    BOOST_TEST(util::lastWriteTime(root / "to", stamp));
    BOOST_TEST(util::toTimeT(util::lastWriteTime(root / "to")) == 1514764800);
    BOOST_TEST(!util::lastWriteTime(root / "missing", stamp));
    BOOST_TEST(util::toTimeT(util::lastWriteTime(root / "missing")) == 0);
}

BOOST_AUTO_TEST_CASE(canonical_and_iterators)
{
    fs::create_directories(root / "d");
    BOOST_TEST(util::canonical(root / "d" / ".." / "d") == fs::canonical(root / "d"));
    BOOST_CHECK_THROW(util::canonical(root / "missing"), fs::filesystem_error);
    BOOST_TEST(util::canonicalizeCase("/A/b") == Path("/A/b"));
    BOOST_TEST(util::getDirItPath(fs::directory_iterator(root)) == root / "d");
    BOOST_TEST(util::space(root).capacity > 0u);
    BOOST_TEST(util::space(root / "missing").capacity == 0u);
    FILE* file = util::fopen(root / "opened", "wb");
    BOOST_TEST(file != nullptr);
    if (file)
        std::fclose(file);
}

BOOST_AUTO_TEST_SUITE_END()
