// share, hash, encpwd, getdeviceinfo, unittest, the dispatcher and the start-up of a command.
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <tuple>

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "integration_cli/CliProcess.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::test {

BOOST_AUTO_TEST_SUITE(utility_commands)

BOOST_AUTO_TEST_CASE(hash_digests_standard_input)
{
    DaemonHome home("hash");
    // With no input given the command digests zero bytes, and the expected text is the well-known
    // SHA-256 of empty input.
    const auto empty = runCli(home, {"hash", "sha256"});
    BOOST_TEST(empty.code == 0);
    BOOST_TEST(empty.out == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
    // The input has no line end. The digest is that of exactly the three bytes abc, so a command
    // that added or dropped a byte would fail here.
    const auto md5 = runCli(home, {"hash", "md5"}, "abc");
    BOOST_TEST(md5.out == "900150983cd24fb0d6963f7d28e17f72\n");
    // The error goes to standard error and standard output stays empty, so a caller that reads the
    // digest from there never takes a message for one.
    const auto unknown = runCli(home, {"hash", "nosuchdigest"});
    BOOST_TEST(unknown.code == 1);
    BOOST_TEST(unknown.out.empty());
    BOOST_TEST(unknown.err.find("nosuchdigest") != std::string::npos, unknown.err);
}

BOOST_AUTO_TEST_CASE(encpwd_prints_the_stored_forms_from_an_argument_or_standard_input)
{
    DaemonHome home("encpwd");
    // Both ways of passing the password must give the same result. The line end after the second
    // one is not part of the password, or neither the hash nor the decrypted text would match.
    for (const auto& result : {runCli(home, {"encpwd", "Secret 1"}), runCli(home, {"encpwd"}, "Secret 1\n")}) {
        BOOST_TEST(result.code == 0, result.err);
        // The output is the encrypted password, a bar and the hash. Everything after the first bar
        // is compared, so a line end after the hash would fail the check.
        const auto bar = result.out.find('|');
        BOOST_TEST_REQUIRE(bar != std::string::npos, result.out);
        const auto hash = result.out.substr(bar + 1);
        BOOST_TEST(hash == crypto::getPasswordHash("Secret 1"));
        // The hash printed in the second half is the key that decrypts the first half, so the two
        // belong together.
        BOOST_TEST(crypto::decryptPersonalKey(result.out.substr(0, bar), hash) == "Secret 1");
    }
    // An empty argument counts as a given password and is no error; nothing follows the bar in
    // that case.
    const auto empty = runCli(home, {"encpwd", ""});
    BOOST_TEST(empty.code == 0);
    BOOST_TEST(empty.out.back() == '|');
}

BOOST_AUTO_TEST_CASE(share_prints_the_link_address_and_passes_a_password)
{
    DaemonHome home("share");
    emulator().control("POST", fmt::format("/accounts/{}/tree", DAEMON_USER),
                       {{"path", "/Sharing"}, {"files", 1}, {"prefix", "shared"}, {"size", 2}});
    const auto id = objectAt("/Sharing/shared00000").at("objectId").get<std::int64_t>();
    // The account may already have links, so the checks below count from here: with 3 before, the
    // new ones are expected at 3 and 4, in the order they were made.
    const auto before = emulator().control("GET", fmt::format("/accounts/{}/links", DAEMON_USER)).size();

    const auto plain = runCli(home, {"share", "qvfs:///Sharing/shared00000"});
    BOOST_TEST(plain.code == 0, plain.out << plain.err);
    const auto protectedLink = runCli(home, {"share", "-p", "pw 1", "qvfs:///Sharing/shared00000"});
    BOOST_TEST(protectedLink.code == 0, protectedLink.out << protectedLink.err);

    const auto links = emulator().control("GET", fmt::format("/accounts/{}/links", DAEMON_USER));
    // Must stop the test on a wrong count, because the lines below index the list up to before +
    // 1.
    BOOST_TEST_REQUIRE(links.size() == before + 2);
    BOOST_TEST(links[before].at("objectIds") == nlohmann::json::array({id}));
    BOOST_TEST(links[before].at("passwordProtected") == false);
    BOOST_TEST(links[before + 1].at("passwordProtected") == true);
    // The first group catches the digits after t=, which are the link id. As regex_match takes the
    // whole output, the address must be the only line and end with a line end.
    const std::regex line(R"(https?://[^\s]+/links\.aspx\?t=(\d+)-[A-Za-z0-9_-]+\n)");
    std::smatch match;
    BOOST_TEST_REQUIRE(std::regex_match(plain.out, match, line), plain.out);
    BOOST_TEST(std::stoll(match[1].str()) == links[before].at("id").get<std::int64_t>());

    const auto noPath = runCli(home, {"share"});
    BOOST_TEST(noPath.code == 1);
    BOOST_TEST(noPath.err == "Cloud path required\n");
}

BOOST_AUTO_TEST_CASE(getdeviceinfo_prints_the_description_without_ids)
{
    DaemonHome home("deviceinfo");
    const auto result = runCli(home, {"getdeviceinfo"});
    BOOST_TEST(result.code == 0, result.err);
    // Parsing throws when anything but one JSON document is on standard output, so a stray message
    // fails the test too.
    const auto info = nlohmann::json::parse(result.out);
    BOOST_TEST(info.at("deviceName") == home.hostName());
    BOOST_TEST(!info.contains("deviceGuid"));
    BOOST_TEST(!info.contains("deviceId"));
    // Parsing loses the layout, so the indentation by four spaces is checked on the raw text.
    BOOST_TEST(result.out.find("\n    \"deviceName\"") != std::string::npos);
}

BOOST_AUTO_TEST_CASE(unknown_words_fail_and_the_built_in_tests_are_listed)
{
    DaemonHome home("unknown");
    // The command word is reported back in the case in which it was typed.
    const auto upper = runCli(home, {"STAT", "qvfs:///"});
    BOOST_TEST(upper.code == 1);
    BOOST_TEST(upper.out == "Unknown cli command 'STAT'\n");
    // The framework's options follow the command word; the suite itself is checked by the
    // selftest ctest runs.
    const auto tests = runCli(home, {"unittest", "--list_content"});
    BOOST_TEST(tests.code == 0, tests.out << tests.err);
    // Comparing with 0 asks for the text at the very start of the output, not just somewhere in
    // it.
    BOOST_TEST(tests.out.find("Temporary path: ") == 0, tests.out);
    // Boost.Test writes its list to standard error and marks enabled tests with an asterisk. The
    // line ends on both sides pin a whole, unindented line.
    BOOST_TEST(tests.err.find("\nUUIDgetLong*\n") != std::string::npos, tests.err);
}

BOOST_AUTO_TEST_CASE(start_up_writes_the_batch_log_and_reports_refused_credentials)
{
    DaemonHome home("startup");
    const auto ok = runCli(home, {"ls", "qvfs:///"});
    BOOST_TEST(ok.code == 0, ok.out << ok.err);
    const auto batchLog = fileText(home.logDir() / "quovane.batchlog");
    BOOST_TEST(batchLog.find("Log location: ") != std::string::npos);

    // The pairs replace settings of the home, so this one differs from the working home above in
    // its password only.
    DaemonHome wrong("startup-wrong", {{"Password", "not the password"}});
    const auto refused = runCli(wrong, {"ls", "qvfs:///"});
    BOOST_TEST(refused.code == 1);
    BOOST_TEST(refused.out == "Authentication failed\n");
    // An empty user name gets a message of its own instead of the general one for refused
    // credentials.
    DaemonHome nobody("startup-nobody", {{"UserName", ""}, {"Password", ""}});
    const auto empty = runCli(nobody, {"ls", "qvfs:///"});
    BOOST_TEST(empty.code == 1);
    BOOST_TEST(empty.out == "Empty username\n");
}

BOOST_AUTO_TEST_CASE(a_settings_file_not_read_whole_stops_a_command_with_the_daemons_message)
{
    // How the home's settings file is spoiled, and the end of the line that names the fault.
    const std::vector<std::pair<std::string, std::function<std::string(const DaemonHome&)>>> rows{
        {"a line beyond 64 KiB",
         [](const DaemonHome& home) {
             // Appending keeps the valid settings in front, so only the added line is at fault:
             // 70000 characters are more than the 65536 of 64 KiB. The message goes on with a line
             // number, which is not pinned here.
             std::ofstream(home.settingsFile().string(), std::ios::app) << "Comment " << std::string(70000, 'x') << "\n";
             return std::string("Line ");
         }},
        {"a file beyond 1 MiB",
         [](const DaemonHome& home) {
             std::ofstream out(home.settingsFile().string(), std::ios::app);
             // 40 lines of about 30000 characters make some 1.2 million bytes, above the 1048576
             // of 1 MiB, while each line stays below 64 KiB so that the limit on lines is not what
             // stops the reading.
             for (int i = 0; i < 40; ++i)
                 out << "Filler" << i << " " << std::string(30000, 'y') << "\n";
             return "The settings file " + home.settingsFile().string() + " is larger than";
         }},
        {"a folder in its place",
         [](const DaemonHome& home) {
             // The file has to go first, as a folder cannot be created at a path that a file
             // occupies.
             boost::filesystem::remove(home.settingsFile());
             boost::filesystem::create_directories(home.settingsFile());
             return std::string();
         }},
    };
    for (const auto& [name, spoil] : rows) {
        BOOST_TEST_CONTEXT(name)
        {
            DaemonHome home("spoiled-settings");
            // Runs after the home has been set up and before the command starts, so the command
            // finds the spoiled settings.
            const auto reason = spoil(home);
            const auto result = runCli(home, {"ls", "qvfs:///"});
            BOOST_TEST(result.code == 1);
            const auto expected = "cannot read " + home.settingsFile().string() + ": " + reason;
            // Only the start is compared, since the rows leave open how the message ends; for the
            // folder the reason is empty and just the path and colon are checked.
            BOOST_TEST(result.out.starts_with(expected), result.out);
            BOOST_TEST(linesOf(result.out).size() == 1u, result.out);
            // A start that succeeds writes this log, so its absence shows that the command stopped
            // before that step.
            BOOST_TEST(!boost::filesystem::exists(home.logDir() / "quovane.batchlog"));
        }
    }
}

// The message and a one-line hint go to standard error, where no usage text buries them.
BOOST_AUTO_TEST_CASE(a_word_that_is_no_option_setting_or_cli_command_is_a_usage_error)
{
    DaemonHome home("usage");
    const std::string forgotCli = "Did you mean 'quovane cli hash'? See 'quovane -h' for the usage.\n";
    const std::string plainHint = "See 'quovane -h' for the usage.\n";
    // The hint depends on the first unknown word alone: hash gets the cli suggestion even before a
    // digest that does not exist. In the last row the setting is accepted and the word after it is
    // the one reported.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> rows{
        {{"hash", "sha256"}, "hash", forgotCli},
        {{"hash", "nosuch"}, "hash", forgotCli},
        {{"frobnicate"}, "frobnicate", plainHint},
        {{"Autoupgrade=no", "frobnicate"}, "frobnicate", plainHint},
    };
    for (const auto& [words, unknown, hint] : rows) {
        BOOST_TEST_CONTEXT(words.back())
        {
            // The configuration folder comes first, as an option with its value, so the words
            // under test are the first thing that can be refused.
            std::vector<std::string> arguments{"-c", home.configDir().string()};
            arguments.insert(arguments.end(), words.begin(), words.end());
            // The input is there for a hash that might run after all; the empty standard output
            // below shows that no digest was made.
            const auto result = runProgram(home, arguments, "abc");
            BOOST_TEST(result.code == 1);
            BOOST_TEST(result.out.empty(), result.out);
            BOOST_TEST(result.err == "Unknown command '" + unknown + "'\n" + hint, result.err);
        }
    }
    // Settings alone before the command word stay what they are.
    const auto withSetting =
        runProgram(home, {"-c", home.configDir().string(), "--Autoupgrade=no", "cli", "hash", "md5"}, "abc");
    BOOST_TEST(withSetting.code == 0, withSetting.out << withSetting.err);
    BOOST_TEST(withSetting.out == "900150983cd24fb0d6963f7d28e17f72\n");
}

BOOST_AUTO_TEST_CASE(scan_without_backup_jobs_ends_with_0)
{
    DaemonHome home("scan");
    const auto result = runCli(home, {"scan"});
    BOOST_TEST(result.code == 0, result.out << result.err);
    BOOST_TEST(home.deviceId() != 0);

    // With the daemon of this home running, a scan would run the jobs on its database at once.
    Process daemon(home, {"-l", "-c", home.configDir().string()});
    // The scan must not start before the daemon is up, or it could run before there is a daemon to
    // notice. The log line marks that point, and the daemon's own log is shown if it never comes.
    BOOST_TEST_REQUIRE(home.waitForLog("Dispatcher started"), home.log());
    const auto refused = runCli(home, {"scan"});
    BOOST_TEST(refused.code == 1);
    // The message names the folder the two would share, and the whole text is compared, so nothing
    // else may be printed by the refused scan.
    BOOST_TEST(refused.out ==
               "A daemon of this user is running on " + home.varDir().string() + ": stop it before a scan\n");
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
