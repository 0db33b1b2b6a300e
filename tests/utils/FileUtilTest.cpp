/*
 * Exercises the file helpers and the folder reader against real files in a temporary folder that
 * is made anew for each test case. Cases usually build a small tree, call a helper, and confirm
 * the outcome through a second helper or Boost.Filesystem directly. The metadata cache lifetime is
 * a process-wide setting: 0 makes queries see the disk as it is, and a positive number of seconds
 * lets older answers stand. Cases that raise it rely on the fixture to put it back to 0.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include "utils/FileUtil.h"
#include "utils/FolderReader.h"

namespace fs = boost::filesystem;
using qv::Path;
namespace util = qv::util;

namespace {

// Fixture that Boost.Test constructs before a case and destroys after it, so cases share no files.
// Its members are in scope inside the case bodies, which is why they use root and write directly.
struct TempDir {
    TempDir() : root(fs::temp_directory_path() / fs::unique_path("qv-fileutil-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(root);
    }
    ~TempDir()
    {
        // The lifetime outlives the case, so it is reset here. A case that ends with 60 in force,
        // or is aborted midway, would otherwise leave stale answers to the next one.
        util::fileMetadataCacheExpirationTimeSeconds = 0;
        boost::system::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        fs::remove_all(root, ec);
    }
    void write(const Path& path, const std::string& text) const
    {
        // Opening truncates an existing file, and the temporary stream closes at the end of this
        // statement, so the full size is on disk when write returns. Missing parent folders are
        // not created.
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
    // A folder and a missing path both report size 0, so a size of 0 alone does not tell them from
    // an empty file.
    BOOST_TEST(util::fileSize(root) == 0u);
    BOOST_TEST(util::fileSize(root / "missing") == 0u);
    BOOST_TEST(util::isEmpty(file));
    // The root has size 0 by fileSize, yet it is not empty because it holds f.txt: for folders the
    // entries decide. A missing path counts as empty.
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
    // With the lifetime at 0 the entry is ignored even though it is far younger than 60 seconds,
    // so the size goes from the remembered 5 to the real 10.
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
    // Without permissions on the folder, an ordinary user cannot look up closed/inside, while root
    // still can. The loop compares two answers to the same question, so it holds in either case.
    fs::permissions(root / "closed", fs::no_perms);
    for (const int cache : {0, 60}) {
        util::fileMetadataCacheExpirationTimeSeconds = cache;
        for (const char* name : {"f.txt", "dir", "link", "dangling", "dirlink", "pipe", "missing", "f.txt/below",
                                 "closed/inside", ""}) {
            // The empty name stands for an empty Path. Joining it to root would query the folder
            // instead.
            const Path path = *name ? root / name : Path();
            const auto facts = util::fileFacts(path);
            BOOST_TEST(util::toString(facts.status) == util::toString(util::fileStatus(path)), name << " " << cache);
            BOOST_TEST(facts.size == util::fileSize(path), name << " " << cache);
            // The extra parentheses hand BOOST_TEST a plain bool, so it does not need to print
            // time points.
            BOOST_TEST((facts.lastWrite == util::lastWriteTime(path)), name << " " << cache);
        }
    }
    BOOST_TEST(util::fileFacts(root / "f.txt").size == 5u);
    // The link is reported as a regular file, so status follows links to their target.
    BOOST_TEST(util::toString(util::fileFacts(root / "link").status) == util::toString(fs::file_status(fs::regular_file)));
    // The permissions must come back before the fixture is destroyed, or remove_all could not
    // enter the folder and would leave it behind.
    fs::permissions(root / "closed", fs::owner_all);
}

// A folder read through its own handle lists every entry once, without "." and "..", and each
// entry's facts, read relative to the folder, are what fileFacts answers for its whole path: for
// every kind of thing, with the metadata cache off and on.
BOOST_AUTO_TEST_CASE(a_folder_reader_lists_each_entry_with_the_facts_of_its_path)
{
    write(root / "f.txt", "hello");
    write(root / ".hidden", "h");
    write(root / "..twodots", "t");
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "f.txt", root / "link");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_directory_symlink(root / "dir", root / "dirlink");
    BOOST_REQUIRE(::mkfifo((root / "pipe").c_str(), 0600) == 0);
    for (int i = 0; i < 3000; ++i)
        write(root / "dir" / ("n" + std::to_string(i)), "x");
    // A multiset keeps duplicates, so an entry listed twice makes the comparison fail. The two
    // names that start with a dot must appear, which rules out skipping by first character.
    const std::multiset<std::string> expected = {".hidden", "..twodots", "dangling", "dir", "dirlink",
                                                 "f.txt",   "link",      "pipe"};
    for (const int cache : {0, 60}) {
        util::fileMetadataCacheExpirationTimeSeconds = cache;
        util::FolderReader reader(root);
        BOOST_TEST(!reader.error());
        std::multiset<std::string> names;
        // next() returns null at the end of the folder and also when the folder could not be
        // opened, so error() is asked both before and after the loop.
        while (const char* name = reader.next()) {
            names.insert(name);
            const auto facts = reader.facts(name, root / name);
            const auto single = util::fileFacts(root / name);
            BOOST_TEST(util::toString(facts.status) == util::toString(single.status), name << " " << cache);
            BOOST_TEST(facts.status.permissions() == single.status.permissions(), name << " " << cache);
            BOOST_TEST(facts.size == single.size, name << " " << cache);
            BOOST_TEST((facts.lastWrite == single.lastWrite), name << " " << cache);
        }
        BOOST_TEST(!reader.error());
        BOOST_TEST(names == expected, boost::test_tools::per_element());
        // A name that is not (or no longer) there is not found, as for its whole path.
        BOOST_TEST(reader.facts("missing", root / "missing").status.type() == fs::file_not_found);
        // Here the parent is a regular file, and the lookup still counts as not found rather than
        // as an error.
        BOOST_TEST(reader.facts("f.txt/below", root / "f.txt" / "below").status.type() == fs::file_not_found);
    }
    // Many entries come in several batches, each name once.
    util::fileMetadataCacheExpirationTimeSeconds = 0;
    util::FolderReader many(root / "dir");
    std::set<std::string> names;
    int count = 0;
    while (const char* name = many.next()) {
        names.insert(name);
        ++count;
    }
    // The count and the set are needed together: 3000 calls with 3000 distinct names means that no
    // entry was lost and none repeated.
    BOOST_TEST(count == 3000);
    BOOST_TEST(names.size() == 3000u);
    // What is no folder cannot be read, says why, and lists nothing.
    for (const char* name : {"f.txt", "missing", "dangling"}) {
        util::FolderReader none(root / name);
        BOOST_TEST(bool(none.error()), name);
        BOOST_TEST(none.next() == nullptr, name);
        // Its facts still answer by the whole path.
        BOOST_TEST(none.facts("x", root / "f.txt").size == 5u, name);
    }
}

BOOST_AUTO_TEST_CASE(file_type_names)
{
    // The statuses are built from bare type values, so no such files need to exist. The value 9
    // gets the fallback text.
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
    // The four paths are a file, a link to a file, a link to nothing, and a path whose parent is a
    // file. prepareDir must refuse them all and must not clear the obstacle to make room, which
    // the checks after the loop confirm.
    for (const auto& path : {root / "file", root / "link", root / "dangling", root / "file" / "below"}) {
        BOOST_TEST(!util::prepareDir(path), path);
        BOOST_TEST(!fs::is_directory(path), path);
    }
    BOOST_TEST(util::fileToString(root / "file").value_or("") == "mine");
    BOOST_TEST(fs::is_symlink(root / "link"));
    BOOST_TEST(fs::is_symlink(root / "dangling"));
    // stringTofile creates missing parent folders, but here the parent is a file, so it has to
    // fail and leave the content "mine" alone.
    BOOST_TEST(!util::stringTofile("x", root / "file" / "inside.txt"));
    BOOST_TEST(util::fileToString(root / "file").value_or("") == "mine");
}

BOOST_AUTO_TEST_CASE(prepare_dir)
{
    BOOST_TEST(util::prepareDir(root / "new" / "deep" / "dir"));
    BOOST_TEST(fs::is_directory(root / "new" / "deep" / "dir"));
    write(root / "new" / "keep.txt", "k");
    // An existing folder counts as success and keeps its content.
    BOOST_TEST(util::prepareDir(root / "new"));
    BOOST_TEST(fs::exists(root / "new" / "keep.txt"));
    const auto cwd = fs::current_path();
    fs::current_path(root);
    // The working directory belongs to the whole process, so the result is stored and the old
    // directory restored before anything is checked. Staying in root would affect later cases once
    // the fixture deletes it.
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
    // The new text is shorter than the old one. Without truncation, "a" over "str" would read back
    // as "atr".
    BOOST_TEST(util::stringTofile("a", file));
    BOOST_TEST(util::fileToString(file).value_or("") == "a");
    // The explicit length 4 keeps the leading null byte from ending the string. The bytes also
    // include a line ending that a text mode conversion could alter.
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
            // A writer uses a single letter for its 4096 bytes, so a mixture of two writes shows
            // up as a wrong size or a second letter.
            for (int i = 0; i < 20; ++i)
                util::stringTofile(std::string(4096, c), file);
        });
    for (auto& writer : writers)
        writer.join();
    const auto content = util::fileToString(file).value_or("");
    // This has to stop the case on a wrong size, since front() on an empty string is undefined.
    // Which letter wins depends on scheduling, so the first one serves as the reference.
    BOOST_REQUIRE(content.size() == 4096u);
    BOOST_TEST(content == std::string(4096, content.front()));
}

BOOST_AUTO_TEST_CASE(removal)
{
    fs::create_directories(root / "A" / "B" / "C");
    write(root / "A" / "B" / "f", "f");
    BOOST_TEST(!util::remove(root / "A")); // not empty
    // The four removed entries are A, B, C and the file f.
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
    // The target exists already, so the move has to replace "old" instead of failing.
    util::fileMove(root / "from", root / "to");
    BOOST_TEST(!fs::exists(root / "from"));
    BOOST_TEST(util::fileToString(root / "to").value_or("") == "content");
    BOOST_CHECK_THROW(util::fileMove(root / "missing", root / "elsewhere"), std::exception);

    BOOST_TEST(util::isWriteAllowed(root));
    // The permission check must not leave a probe file behind in the folder.
    BOOST_TEST(!fs::exists(root / "_test_write_permission"));
    BOOST_TEST(!util::isWriteAllowed(root / "missing"));

    const auto stamp = util::toTimePoint(1514764800);
    // With a time argument the function sets the time and returns success; without one it reads. A
    // missing file gives false when setting and time 0 when reading.
    BOOST_TEST(util::lastWriteTime(root / "to", stamp));
    BOOST_TEST(util::toTimeT(util::lastWriteTime(root / "to")) == 1514764800);
    BOOST_TEST(!util::lastWriteTime(root / "missing", stamp));
    BOOST_TEST(util::toTimeT(util::lastWriteTime(root / "missing")) == 0);
}

BOOST_AUTO_TEST_CASE(canonical_and_iterators)
{
    fs::create_directories(root / "d");
    // Both sides are resolved because the temporary folder may itself be reached through a link,
    // so the raw path could differ from the canonical one.
    BOOST_TEST(util::canonical(root / "d" / ".." / "d") == fs::canonical(root / "d"));
    BOOST_CHECK_THROW(util::canonical(root / "missing"), fs::filesystem_error);
    BOOST_TEST(util::canonicalizeCase("/A/b") == Path("/A/b"));
    // This depends on d being the only entry, because directory order is unspecified. It has to
    // run before the file "opened" is created below.
    BOOST_TEST(util::getDirItPath(fs::directory_iterator(root)) == root / "d");
    BOOST_TEST(util::space(root).capacity > 0u);
    BOOST_TEST(util::space(root / "missing").capacity == 0u);
    FILE* file = util::fopen(root / "opened", "wb");
    BOOST_TEST(file != nullptr);
    // BOOST_TEST continues after a failure, so the null check keeps fclose from receiving a null
    // pointer.
    if (file)
        std::fclose(file);
}

BOOST_AUTO_TEST_SUITE_END()
