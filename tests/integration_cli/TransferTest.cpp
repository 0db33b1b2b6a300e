// cp between the local disk and the cloud, cloudfs web links and the self-test, against the
// emulator: what arrives must be byte for byte what left.
#include <algorithm>
#include <fstream>
#include <regex>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "http/Message.h"
#include "integration_cli/CliProcess.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;

namespace fs = boost::filesystem;

void writeFile(const Path& file, const std::string& text)
{
    // An ofstream does not create missing folders; it would fail without a word and the test would
    // go on with no file.
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary) << text;
}

// Every regular file below the folder, by relative path, with its content.
std::map<std::string, std::string> treeOf(const Path& folder)
{
    // Keys relative to the folder let trees under different roots be compared with ==. Only
    // regular files get an entry, so an empty folder does not show in the comparison.
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->status()))
            files[fs::relative(it->path(), folder).generic_string()] = fileText(it->path());
    }
    return files;
}

// A home whose object storage is the emulator's too.
DaemonHome transferHome(const std::string& name, std::map<std::string, std::string> settings = {})
{
    // Set last, so it replaces any S3Endpoint the caller passed in.
    settings["S3Endpoint"] = emulator().baseUrl();
    return DaemonHome(name, settings);
}

// Settings for a command that reads no settings file (a web link with credentials): every
// endpoint on the emulator.
std::vector<std::string> runArgumentsOf(const DaemonHome& home)
{
    // Callers hand these to runCli as `before`, so they stand ahead of -c and cli on the command
    // line. The folders and the host name are those of the home, which lets a test find the logs
    // in the usual place.
    return {"ServiceRestUrl=" + emulator().baseUrl(), "SslCaFile=" + emulator().caFile(),
            "TmpDir=" + (home.root() / "tmp").string(), "LogDir=" + home.logDir().string(),
            "VarDir=" + home.varDir().string(), "ForceHostname=" + home.hostName(), "FallbackDns=no",
            "FallbackDnsServers=127.0.0.1", "Autoupgrade=no", "S3Endpoint=" + emulator().baseUrl()};
}

// `extra` carries further properties of the link, such as its age in seconds or credentials set to
// false. The three fields set here replace any of the same name. Direction "0" is a download and
// "1" an upload.
std::string mintLink(std::int64_t objectId, const std::string& direction, nlohmann::json extra = nlohmann::json::object())
{
    extra["email"] = DAEMON_USER;
    extra["objectId"] = objectId;
    extra["direction"] = direction;
    return emulator().control("POST", "/weblinks", extra).at("link").get<std::string>();
}

// Every output line of cloudfs is one JSON object; returns them.
std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    for (const auto& line : linesOf(out)) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
        // object. The check then reports the line itself and the remaining lines are still read.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        BOOST_TEST(parsed.is_object(), line);
        lines.push_back(parsed);
    }
    return lines;
}

} // namespace

BOOST_AUTO_TEST_SUITE(transfers)

BOOST_AUTO_TEST_CASE(cp_of_a_file_and_a_tree_to_the_cloud_and_back_is_byte_identical)
{
    auto home = transferHome("cp-roundtrip");
    const auto source = home.root() / "source";
    writeFile(source / "top.txt", "top level\n");
    // The length is given because a plain literal would end at its first zero byte: 3 control
    // bytes, the 6 letters of "binary" and 0xff make 10. The zero and 0xff would show any handling
    // of the content as text.
    writeFile(source / "nested/deeper/data.bin", std::string("\0\1\2binary\xff", 10));
    writeFile(source / "nested/empty.txt", "");

    const auto file = runCli(home, {"cp", (source / "top.txt").string(), "qvfs:///Transfers/one/"});
    BOOST_TEST(file.code == 0, file.out << file.err);
    BOOST_TEST(std::regex_match(file.out, std::regex("Average upload speed .+\n")), file.out);
    // The source folder itself lands below the target, as /Transfers/tree/source, not just its
    // contents. The download further down follows the same rule and gives back/source.
    const auto tree = runCli(home, {"cp", "-r", source.string(), "qvfs:///Transfers/tree"});
    BOOST_TEST(tree.code == 0, tree.out << tree.err);

    const auto back = home.root() / "back";
    fs::create_directories(back);
    // The last part of the target does not exist yet, so it becomes the new file name. Where the
    // target is an existing folder, as in the tree download below, the object keeps its own name.
    const auto fileBack = runCli(home, {"cp", "qvfs:///Transfers/one/top.txt", (back / "renamed.txt").string()});
    BOOST_TEST(fileBack.code == 0, fileBack.out << fileBack.err);
    BOOST_TEST(fileText(back / "renamed.txt") == "top level\n");
    const auto treeBack = runCli(home, {"cp", "-r", "qvfs:///Transfers/tree/source", back.string()});
    BOOST_TEST(treeBack.code == 0, treeBack.out << treeBack.err);
    BOOST_TEST((treeOf(back / "source") == treeOf(source)));

    const auto stat = runCli(home, {"stat", "qvfs:///Transfers/one/top.txt"});
    BOOST_TEST(stat.out.find("EncryptionMethod:") != std::string::npos, stat.out);
    BOOST_TEST(stat.out.find("URL:") != std::string::npos);
    // The pre-signed address is shown without the credentials it carries.
    const std::regex secretParameter("(token|signature|credential)=[^*&\n]", std::regex::icase);
    // The pattern matches a secret parameter only if its value begins with something other than
    // "*": token=abc is found, token=*** is not. It would also find nothing if the address had no
    // such parameters, so the next check asks for at least one masked value.
    BOOST_TEST(!std::regex_search(stat.out, secretParameter), stat.out);
    BOOST_TEST(stat.out.find("=***") != std::string::npos, stat.out);
}

BOOST_AUTO_TEST_CASE(cp_with_a_version_fetches_the_older_content)
{
    auto home = transferHome("cp-version");
    const auto local = home.root() / "v" / "doc.txt";
    writeFile(local, "first");
    BOOST_TEST(runCli(home, {"cp", local.string(), "qvfs:///Versions"}).code == 0);
    // Copying up under the same name makes the first content an older version of doc.txt. Version
    // 1 is therefore "first", and as there is just that one, asking for version 5 must fail.
    writeFile(local, "second, longer");
    BOOST_TEST(runCli(home, {"cp", local.string(), "qvfs:///Versions"}).code == 0);

    const auto target = home.root() / "older.txt";
    const auto older = runCli(home, {"cp", "-v1", "qvfs:///Versions/doc.txt", target.string()});
    BOOST_TEST(older.code == 0, older.out << older.err);
    BOOST_TEST(fileText(target) == "first");
    const auto missing = runCli(home, {"cp", "-v5", "qvfs:///Versions/doc.txt", target.string()});
    BOOST_TEST(missing.code == 1);
    BOOST_TEST(missing.out == "Version not found\n");
}

BOOST_AUTO_TEST_CASE(cp_refuses_missing_local_places)
{
    auto home = transferHome("cp-missing");
    const auto nowhere = home.root() / "no" / "such";
    // The message names the parent folder, not "x", since the last part of a target may be a name
    // still to be created. This case does not seed /Listing itself, so it counts on the local
    // place being refused whether or not the cloud path exists.
    const auto down = runCli(home, {"cp", "qvfs:///Listing", (nowhere / "x").string()});
    BOOST_TEST(down.code == 1);
    BOOST_TEST(down.out == fmt::format("Target directory \"{}\" is not found\n", nowhere.string()));
    const auto up = runCli(home, {"cp", nowhere.string(), "qvfs:///Transfers"});
    BOOST_TEST(up.code == 1);
    BOOST_TEST(up.out == fmt::format("\"{}\" does not exist\n", nowhere.string()));
    // The target is mandatory: none means no download into the current folder.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"cp", "qvfs:///Listing"},
                                                  std::vector<std::string>{"cp", "-r", "qvfs:///Listing"},
                                                  std::vector<std::string>{"cp"}}) {
        const auto refused = runCli(home, words);
        BOOST_TEST(refused.code == 1);
        BOOST_TEST(refused.out == "Usage: quovane cli cp [options] <source_path> <target_path>\n");
    }
    // The child inherits the working folder of the test process, so this is where a download
    // without a target would have landed.
    BOOST_TEST(!fs::exists(fs::current_path() / "Listing"));
}

BOOST_AUTO_TEST_CASE(cp_of_a_tree_goes_on_past_files_that_fail_and_reports_each)
{
    auto home = transferHome("cp-partial");
    const auto source = home.root() / "partial";
    for (int i = 0; i < 5; ++i)
        writeFile(source / fmt::format("f{}.txt", i), fmt::format("file {}", i));
    BOOST_TEST_REQUIRE(runCli(home, {"cp", "-r", source.string(), "qvfs:///Partial"}).code == 0);
    // The faults are set after the upload and name the download information of two objects by id.
    // The folder listing and the other three files are untouched, so a failure in the middle of
    // the tree can be told from a failure of the whole run.
    for (const char* broken : {"f1.txt", "f3.txt"}) {
        const auto id = objectAt(std::string("/Partial/partial/") + broken).at("objectId").get<std::int64_t>();
        emulator().control("POST", "/faults",
                           {{"method", "GET"},
                            {"path", fmt::format("/files/downloadinfo/{}", id)},
                            {"status", 400},
                            {"count", 10},
                            {"body", {{"errorMessage", "Object broken"}, {"misc", ""}}}});
    }
    const auto back = home.root() / "back";
    fs::create_directories(back);
    const auto result = runCli(home, {"cp", "-r", "qvfs:///Partial/partial", back.string()});
    // Taken away straight after the run and before the checks: the emulator is shared, and a fault
    // left standing would reach into the next test case.
    emulator().control("DELETE", "/faults");
    BOOST_TEST(result.code == 1, result.out << result.err);
    for (int i : {0, 2, 4})
        BOOST_TEST(fileText(back / "partial" / fmt::format("f{}.txt", i)) == fmt::format("file {}", i));
    BOOST_TEST(result.out.find("/Partial/partial/f1.txt: ") != std::string::npos, result.out);
    BOOST_TEST(result.out.find("/Partial/partial/f3.txt: ") != std::string::npos, result.out);
    BOOST_TEST(result.out.find("2 of 5 files were not downloaded") != std::string::npos, result.out);
}

// A folder left out is a folder not downloaded, not a file.
BOOST_AUTO_TEST_CASE(cp_of_a_tree_counts_the_folders_and_files_it_could_not_download_apart)
{
    auto home = transferHome("cp-counts");
    const auto source = home.root() / "counted";
    writeFile(source / "sub" / "a.txt", "below");
    writeFile(source / "b.txt", "beside");
    BOOST_TEST_REQUIRE(runCli(home, {"cp", "-r", source.string(), "qvfs:///Counted"}).code == 0);
    const auto folderId = objectAt("/Counted/counted").at("objectId").get<std::int64_t>();
    // The real listing serves as the pattern for a forged one, so ids, sizes and types stay true
    // and only one name is wrong.
    auto listing = emulator().control("GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, folderId));
    BOOST_TEST_REQUIRE(listing.size() == 2u);
    for (auto& child : listing) {
        child.erase("pending");
        child.erase("storageKey");
        // A slash cannot be part of a single local name, so the folder has to be left out together
        // with the a.txt below it.
        if (child.at("name") == "sub")
            child["name"] = "bad/sub";
    }
    // A fault with status 200 is no failure but a prepared answer: the forged listing takes the
    // place of the real one whenever this folder is listed.
    emulator().control("POST", "/faults", {{"method", "GET"}, {"path", fmt::format("/files/{}", folderId)},
                                           {"status", 200}, {"count", 10}, {"body", listing}});
    const auto back = home.root() / "back";
    fs::create_directories(back);
    const auto result = runCli(home, {"cp", "-r", "qvfs:///Counted/counted", back.string()});
    emulator().control("DELETE", "/faults");
    BOOST_TEST(result.code == 1, result.out << result.err);
    BOOST_TEST(fileText(back / "counted" / "b.txt") == "beside");
    const auto lines = linesOf(result.out);
    // One folder was met below the copied one and it was refused, hence 1 of 1. The a.txt inside
    // was never listed, so it must not turn up as a missing file, and b.txt arrived; no line about
    // files may appear.
    BOOST_TEST(std::count(lines.begin(), lines.end(), "1 of 1 folders were not downloaded") == 1, result.out);
    BOOST_TEST(result.out.find("files were not downloaded") == std::string::npos, result.out);
    BOOST_TEST(result.out.find("/Counted/counted: Cloud object ") != std::string::npos, result.out);
    BOOST_TEST(result.out.find(" named \"bad/sub\" has an unsafe name") != std::string::npos, result.out);
}

// A service that stays unwell is named with its status and its message: the message shown
// bounded, with secrets masked.
BOOST_AUTO_TEST_CASE(cp_that_meets_an_unwell_service_shows_its_answer)
{
    auto home = transferHome("cp-unwell");
    const auto source = home.root() / "unwell.txt";
    writeFile(source, "unwell");
    BOOST_TEST_REQUIRE(runCli(home, {"cp", source.string(), "qvfs:///Unwell"}).code == 0);
    const auto id = objectAt("/Unwell/unwell.txt").at("objectId").get<std::int64_t>();
    const std::string longTail(5000, 'z');
    // The count of 1000 is there to outlast the retries, so that the 503 is what the command
    // finally reports. The message holds a line break, a password and a very long tail, one for
    // each of the checks on the output below.
    emulator().control("POST", "/faults",
                       {{"method", "GET"},
                        {"path", fmt::format("/files/downloadinfo/{}", id)},
                        {"status", 503},
                        {"count", 1000},
                        {"body", {{"errorMessage", "Down for upkeep\nuntil noon password=hunter2 " + longTail},
                                  {"misc", ""}}}});
    const auto back = home.root() / "back";
    fs::create_directories(back);
    const auto result = runCli(home, {"cp", "qvfs:///Unwell/unwell.txt", back.string()});
    emulator().control("DELETE", "/faults");
    BOOST_TEST(result.code == 1, result.out << result.err);
    // The doubled backslash stands for visible text: the line break in the message must come out
    // as the four characters \x0a, keeping the error on one line. The comparison stops at
    // "password=" because the value after it is masked.
    BOOST_TEST(result.out.find("Request error (HTTP 503: Down for upkeep\\x0auntil noon password=") !=
                   std::string::npos,
               result.out);
    BOOST_TEST(result.out.find("hunter2") == std::string::npos, result.out);
    // The service sent 5000 letters in a row; finding even 300 together would mean the message was
    // not cut short.
    BOOST_TEST(result.out.find(std::string(300, 'z')) == std::string::npos, result.out);
    // A download that fails must not leave a file under the target name, not even an empty one.
    BOOST_TEST(!fs::exists(back / "unwell.txt"));
}

BOOST_AUTO_TEST_CASE(cp_of_a_tree_retries_passing_service_errors_and_restores_every_file)
{
    auto home = transferHome("cp-passing");
    const auto source = home.root() / "passing";
    for (const char* folder : {"a", "b", "c"}) {
        for (int i = 0; i < 4; ++i)
            writeFile(source / folder / fmt::format("f{}.txt", i), fmt::format("{} file {}", folder, i));
    }
    const auto sent = runCli(home, {"cp", "-r", source.string(), "qvfs:///Passing"});
    BOOST_TEST_REQUIRE(sent.code == 0, sent.out << sent.err);
    const auto idOf = [](const std::string& path) { return objectAt(path).at("objectId").get<std::int64_t>(); };
    // One answer of each kind the service gives while it is briefly unwell, on the download
    // information, a folder listing and the stored bytes.
    const std::vector<std::pair<std::string, int>> refused{{"/files/downloadinfo/{}", 503},
                                                           {"/files/downloadinfo/{}", 502},
                                                           {"/files/downloadinfo/{}", 500},
                                                           {"/files/{}", 503}};
    // Paired by index with the list above: the first three are files whose download information is
    // refused, the fourth is the folder b, whose listing is refused. Each fault has a count of 1,
    // so the request succeeds when it is tried again.
    const std::vector<std::string> objects{"/Passing/passing/a/f0.txt", "/Passing/passing/b/f2.txt",
                                           "/Passing/passing/c/f3.txt", "/Passing/passing/b"};
    for (std::size_t i = 0; i < refused.size(); ++i)
        emulator().control("POST", "/faults",
                           {{"method", "GET"},
                            {"path", fmt::vformat(refused[i].first, fmt::make_format_args(idOf(objects[i])))},
                            {"status", refused[i].second},
                            {"count", 1}});
    // The object store keeps its faults in a list of its own, which is why it is cleared
    // separately below. The tree has twelve files, so the run makes more reads than the five that
    // are skipped.
    emulator().control("POST", "/objectstore/faults", {{"code", "SlowDown"}, {"operation", "get"}, {"skip", 5}});

    const auto back = home.root() / "back";
    fs::create_directories(back);
    const auto result = runCli(home, {"cp", "-r", "qvfs:///Passing/passing", back.string()});
    // Has to be read before the faults are deleted. An empty list shows that every refusal was
    // really met; otherwise a clean copy could just mean that the faults never matched a request.
    const auto left = emulator().control("GET", "/faults");
    emulator().control("DELETE", "/faults");
    emulator().control("DELETE", "/objectstore/faults");
    BOOST_TEST(left.empty(), left.dump());
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST((treeOf(back / "passing") == treeOf(source)));
}

BOOST_AUTO_TEST_CASE(cp_of_a_tree_reports_a_folder_it_cannot_make_and_copies_the_rest)
{
    auto home = transferHome("cp-long");
    const auto source = home.root() / "good";
    for (int i = 0; i < 3; ++i)
        writeFile(source / fmt::format("sub{}/g.txt", i), fmt::format("good {}", i));
    BOOST_TEST_REQUIRE(runCli(home, {"cp", "-r", source.string(), "qvfs:///Long"}).code == 0);
    // Names of 250 bytes, as many as make the local path longer than any path the system takes.
    std::string deep = "/Long/deep";
    // Each level adds a slash and 250 bytes, so 18 levels give 18 * 251 = 4518 bytes, more than
    // the 4096 Linux allows for a path. Every single name stays within the usual limit of 255, so
    // it is the total length that fails and not a name.
    for (int i = 0; i < 18; ++i)
        deep += "/" + std::string(249, char('a' + i)) + "x";
    // Created through the control API, since a local tree this deep could not be written by full
    // path and uploaded.
    emulator().control("POST", fmt::format("/accounts/{}/tree", DAEMON_USER),
                       {{"path", deep}, {"files", 1}, {"prefix", "lost"}, {"size", 3}});

    const auto back = home.root() / "back";
    fs::create_directories(back);
    const auto result = runCli(home, {"cp", "-r", "qvfs:///Long", back.string()});
    BOOST_TEST(result.code == 1, result.out << result.err);
    BOOST_TEST((treeOf(back / "Long" / "good") == treeOf(source)));
    // The folder that could not be made and the file below it are both told.
    BOOST_TEST(result.out.find(deep + "/lost00000: ") != std::string::npos, result.out);
    const auto lines = linesOf(result.out);
    // Looks for the folder's own line: one that begins below /Long/deep but does not mention the
    // file. Which level fails first depends on the length of the home's path, so the exact folder
    // is not named.
    BOOST_TEST(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("/Long/deep/") && line.find("lost") == std::string::npos;
    }), result.out);
    BOOST_TEST(result.out.find(" files were not downloaded") != std::string::npos, result.out);
}

BOOST_AUTO_TEST_CASE(hostile_names_in_a_listing_write_nothing_outside_the_target)
{
    auto home = transferHome("cp-hostile");
    const auto source = home.root() / "hostile";
    writeFile(source / "fine.txt", "fine");
    BOOST_TEST(runCli(home, {"cp", source.string(), "qvfs:///Hostile"}).code == 0);
    const auto folder = objectAt("/Hostile/hostile");
    auto listing = emulator().control("GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER,
                                                          folder.at("objectId").get<std::int64_t>()));
    BOOST_TEST_REQUIRE(listing.size() == 1u);
    // The one real child is the pattern for all five entries, so each has the id of a file that
    // can be downloaded. If a bad name were accepted, real content would be written, and the
    // checks on the disk could notice it.
    auto evil = listing[0];
    evil.erase("pending");
    evil.erase("storageKey");
    nlohmann::json children = nlohmann::json::array();
    // In turn: a step up out of the folder, the parent folder itself, an absolute path, a slash
    // together with a terminal control sequence, and an ordinary name that must still arrive.
    for (const char* name : {"../escaped.txt", "..", "/etc/escaped", "sub/\x1b[2Jcleared", "fine.txt"}) {
        evil["name"] = name;
        children.push_back(evil);
    }
    emulator().control("POST", "/faults", {{"method", "GET"},
                                           {"path", fmt::format("/files/{}", folder.at("objectId").get<std::int64_t>())},
                                           {"status", 200}, {"count", 10}, {"body", children}});
    // Two levels deep, so that a step up ends in a place the test can look at. From
    // target/hostile, "../escaped.txt" would land in target; from target itself it would land in
    // home.root()/target. Both are checked below.
    const auto target = home.root() / "target" / "inside";
    fs::create_directories(target);
    const auto result = runCli(home, {"cp", "-r", "qvfs:///Hostile/hostile", target.string()});
    emulator().control("DELETE", "/faults");
    // A name that cannot be a file name is left out, and told: the copy is not whole.
    BOOST_TEST(result.code == 1, result.out << result.err);
    BOOST_TEST(result.out.find("/Hostile/hostile: Cloud object ") != std::string::npos, result.out);
    BOOST_TEST(result.out.find("has an unsafe name") != std::string::npos, result.out);
    // Each by its folder and its name, a character that would steer the terminal escaped.
    for (const std::string name : {"../escaped.txt", "..", "/etc/escaped", "sub/\\x1b[2Jcleared"})
        BOOST_TEST(result.out.find("/Hostile/hostile: Cloud object " + std::to_string(evil.at("objectId").get<std::int64_t>()) +
                                   " named \"" + name + "\" has an unsafe name") != std::string::npos,
                   result.out);
    // The raw escape byte may appear nowhere in the output; the loop above expects it as the
    // visible text \x1b.
    BOOST_TEST(result.out.find('\x1b') == std::string::npos, result.out);
    // The refused entries count as files because their pattern is a file: four bad names out of
    // five, with only fine.txt copied.
    BOOST_TEST(result.out.find("4 of 5 files were not downloaded") != std::string::npos, result.out);
    BOOST_TEST(!fs::exists(home.root() / "target" / "escaped.txt"));
    BOOST_TEST(!fs::exists(target / "escaped.txt"));
    BOOST_TEST(fileText(target / "hostile" / "fine.txt") == "fine");
}

BOOST_AUTO_TEST_CASE(cloudfs_downloads_and_uploads_with_json_lines)
{
    auto home = transferHome("cloudfs");
    const auto source = home.root() / "web" / "page.txt";
    writeFile(source, "from the web link");
    BOOST_TEST(runCli(home, {"cp", source.string(), "qvfs:///Web"}).code == 0);
    const auto id = objectAt("/Web/page.txt").at("objectId").get<std::int64_t>();

    // A link with its own credentials: the run arguments carry the rest.
    const auto down = home.root() / "down";
    fs::create_directories(down);
    auto before = runArgumentsOf(home);
    // The runs in this file that put settings on standard input are the ones with -s, and it
    // stands among the run arguments, ahead of cli.
    before.insert(before.begin(), "-s");
    const auto downloaded = runCli(home, {"cloudfs", mintLink(id, "0"), down.string()}, "LogLevel=TRACE\n", before);
    BOOST_TEST(downloaded.code == 0, downloaded.out << downloaded.err);
    const auto lines = jsonLines(downloaded.out);
    BOOST_TEST_REQUIRE(lines.size() >= 2u, downloaded.out);
    // The outcome is the last line and the progress lines come before it, so at least two lines
    // are needed to check both.
    BOOST_TEST(lines.back() == (nlohmann::json{{"result", "success"}}));
    BOOST_TEST(lines.front().contains("progress"));
    BOOST_TEST(lines.front().contains("state"));
    BOOST_TEST(fileText(down / "page.txt") == "from the web link");

    // A link without credentials: the credentials line on standard input and the settings file.
    const auto folder = objectAt("/Web").at("objectId").get<std::int64_t>();
    // The upload link is minted for the folder /Web, not for a file: the new object takes its name
    // from the local file, which is why sent.txt is looked up afterwards.
    const auto upFile = home.root() / "up" / "sent.txt";
    writeFile(upFile, "sent through the web");
    const auto credentials = fmt::format("Username={} \"Password={}\"\n", DAEMON_USER, DAEMON_PASSWORD);
    const auto uploaded = runCli(home, {"cloudfs", mintLink(folder, "1", {{"credentials", false}}), upFile.string()},
                                 credentials, {"-s"});
    BOOST_TEST(uploaded.code == 0, uploaded.out << uploaded.err);
    BOOST_TEST(jsonLines(uploaded.out).back() == (nlohmann::json{{"result", "success"}}));
    const auto sent = objectAt("/Web/sent.txt");
    BOOST_TEST_REQUIRE(!sent.is_null());
    // "sent through the web" has 20 characters, so the whole text arrived.
    BOOST_TEST(sent.at("size") == 20);
    // Neither the link's access key nor the password reaches the batch log.
    const auto batchLog = fileText(home.logDir() / "quovane.batchlog");
    BOOST_TEST(batchLog.find(DAEMON_PASSWORD) == std::string::npos);
    BOOST_TEST(batchLog.find("accesskey") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(cloudfs_with_a_named_settings_folder_uses_its_service)
{
    auto home = transferHome("cloudfs-settings");
    const auto source = home.root() / "web" / "named.txt";
    writeFile(source, "through the named settings");
    BOOST_TEST_REQUIRE(runCli(home, {"cp", source.string(), "qvfs:///WebNamed"}).code == 0);
    const auto id = objectAt("/WebNamed/named.txt").at("objectId").get<std::int64_t>();

    // Only -c: the service, the local folders and the object store are the settings file's.
    const auto down = home.root() / "down";
    fs::create_directories(down);
    // Noted before the run, so that the calls of the cp above do not count as calls of cloudfs.
    const auto since = emulator().lastSeq();
    const auto result = runCli(home, {"cloudfs", mintLink(id, "0"), down.string()});
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST(jsonLines(result.out).back() == (nlohmann::json{{"result", "success"}}));
    BOOST_TEST(fileText(down / "named.txt") == "through the named settings");
    BOOST_TEST(!emulator().callsSince(since).empty());
}

BOOST_AUTO_TEST_CASE(cloudfs_takes_its_link_from_standard_input_out_of_the_process_list)
{
    auto home = transferHome("cloudfs-stdin");
    const auto source = home.root() / "web" / "quiet.txt";
    writeFile(source, "never in ps");
    BOOST_TEST(runCli(home, {"cp", source.string(), "qvfs:///WebStdin"}).code == 0);
    const auto id = objectAt("/WebStdin/quiet.txt").at("objectId").get<std::int64_t>();
    const auto link = mintLink(id, "0");
    // Taken out of the link so that the checks below can look for the key's value and not just for
    // the parameter's name. An empty key would be found in any text and make them meaningless.
    const auto accessKey = http::parseURLparams(link).at("accesskey");
    BOOST_TEST_REQUIRE(!accessKey.empty());

    const auto down = home.root() / "down";
    fs::create_directories(down);
    auto before = runArgumentsOf(home);
    before.insert(before.begin(), "-s");
    std::string commandLine;
    // The "-" stands where the link would be, and the link itself goes in as the CloudfsLink
    // setting. The process list can then show no more than the dash.
    const auto result = runCli(home, {"cloudfs", "-", down.string()}, "\"CloudfsLink=" + link + "\"\n", before,
                               [&](pid_t pid) {
                                   // Read while the program runs, since the kernel gives an empty
                                   // command line for a process that has ended. The callback comes
                                   // before runProgram's wait, and polling covers a read that
                                   // comes back empty.
                                   eventually([&] {
                                       commandLine = fileText(fmt::format("/proc/{}/cmdline", pid));
                                       return !commandLine.empty();
                                   }, 5s);
                               });
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST(jsonLines(result.out).back() == (nlohmann::json{{"result", "success"}}));
    BOOST_TEST(fileText(down / "quiet.txt") == "never in ps");
    // Makes sure the text read really is this command's line. Had the read failed, the searches
    // for the key below would pass without showing anything.
    BOOST_TEST_REQUIRE(commandLine.find("cloudfs") != std::string::npos, commandLine);
    BOOST_TEST(commandLine.find(accessKey) == std::string::npos);
    BOOST_TEST(commandLine.find("accesskey") == std::string::npos);
    BOOST_TEST(fileText(home.logDir() / "quovane.batchlog").find(accessKey) == std::string::npos);
}

BOOST_AUTO_TEST_CASE(cloudfs_failures_are_error_lines)
{
    auto home = transferHome("cloudfs-fail");
    // The runs below are expected to fail before any transfer, so the account's root serves as the
    // object: it exists without seeding.
    const auto root = emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER)).at("rootId").get<std::int64_t>();
    auto before = runArgumentsOf(home);
    const auto target = (home.root() / "t").string();

    // 43200 seconds are 12 hours, so this link is two minutes too old. The next one, at 11 hours,
    // is still accepted for its age and fails only for its empty local path; together they place
    // the limit between the two.
    const auto expired = runCli(home, {"cloudfs", mintLink(root, "0", {{"age", 43200 + 120}}), target}, {}, before);
    BOOST_TEST(expired.code == 1);
    BOOST_TEST(expired.out == "{\"errorMessage\":\"Download failed. Link expired\",\"result\":\"error\"}\n");

    const auto fresh = runCli(home, {"cloudfs", mintLink(root, "0", {{"age", 11 * 3600}}), ""}, {}, before);
    BOOST_TEST(fresh.code == 1);
    BOOST_TEST(fresh.out == "{\"errorMessage\":\"Download failed. Local path required\",\"result\":\"error\"}\n");

    const auto direction = runCli(home, {"cloudfs", mintLink(root, "2"), target}, {}, before);
    BOOST_TEST(direction.code == 1);
    BOOST_TEST(direction.out == "{\"errorMessage\":\"Upload failed. Unknown direction\",\"result\":\"error\"}\n");

    // A service in maintenance refuses the start-up: one JSON line and the start-up's code.
    emulator().control("POST", "/maintenance", {{"on", true}});
    const auto maintenance = runCli(home, {"cloudfs", mintLink(root, "0"), target}, {}, before);
    // Switched off before the checks, as the other test cases use the same emulator and would be
    // refused at start-up too.
    emulator().control("POST", "/maintenance", {{"on", false}});
    BOOST_TEST(maintenance.code == 2, maintenance.out << maintenance.err);
    BOOST_TEST(maintenance.out ==
               "{\"errorMessage\":\"Download failed. Service on maintenance from null to null\",\"result\":\"error\"}\n");

    // Neither source has a user name: the settings hold empty values and the link is minted
    // without credentials. Like the maintenance case, this ends the start-up, so the code is 2 and
    // not the 1 of a failed command.
    auto nobody = transferHome("cloudfs-nobody", {{"UserName", ""}, {"Password", ""}});
    const auto noCredentials =
        runCli(nobody, {"cloudfs", mintLink(root, "0", {{"credentials", false}}), target});
    BOOST_TEST(noCredentials.code == 2);
    BOOST_TEST(noCredentials.out == "{\"errorMessage\":\"Download failed. Empty username\",\"result\":\"error\"}\n");
}

BOOST_AUTO_TEST_CASE(selftest_round_trips_and_cleans_up)
{
    auto home = transferHome("selftest");
    const auto result = runCli(home, {"selftest"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST(result.out == "Self test passed\n");
    // This is the folder runProgram hands to the child as TMPDIR, so local leftovers of the
    // self-test would lie here.
    for (fs::directory_iterator it(home.root() / "tmp"), end; it != end; ++it)
        BOOST_TEST(it->path().filename().string().find("selftest-") == std::string::npos, it->path());
    const auto account = emulator().control("GET", fmt::format("/accounts/{}", DAEMON_USER));
    // The same question for the cloud side, asked of the emulator directly: the account's root may
    // hold no child with "autoupgrade" in its name after the run.
    for (const auto& child : emulator().control(
             "GET", fmt::format("/accounts/{}/children/{}", DAEMON_USER, account.at("rootId").get<std::int64_t>())))
        BOOST_TEST(child.at("name").get<std::string>().find("autoupgrade") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
