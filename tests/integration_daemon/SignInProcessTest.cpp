// The working daemon's sign-in as a process: the wait for credentials, refused passwords, the
// token channel, and the blocked account's pauses.
#include <signal.h>

#include <vector>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "common/ClientTestSupport.h"
#include "core/SettingsManager.h"
#include "daemon/StartupSignIn.h"
#include "integration_daemon/DaemonProcess.h"

namespace qv::test {

namespace {

using namespace std::chrono_literals;

// An account of its own, since the test blocks it in the emulator and the other tests sign in as
// DAEMON_USER.
constexpr char BLOCKED_USER[] = "blocked.user@example.com";
constexpr char BLOCKED_PASSWORD[] = "Blocked pw 3";

std::string statusOf(const DaemonHome& home)
{
    return fileText(home.statusFile());
}

} // namespace

BOOST_AUTO_TEST_SUITE(sign_in)

BOOST_AUTO_TEST_CASE(without_credentials_the_daemon_waits_for_them)
{
    DaemonHome home("nocredentials", {{"UserName", ""}, {"Password", ""}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    // The whole text is compared, so a further line in the status file would fail too. It is
    // polled because the daemon writes it some time after its start.
    BOOST_TEST(eventually([&] { return statusOf(home) == "login failed\nAUTH_ERROR_EMPTY_USERNAME\n"; }, PROCESS_WAIT),
               statusOf(home));
    BOOST_TEST(home.waitForLog("Waiting for credentials ..."));
    // Counted only after the waiting line has appeared: by then an attempt with the empty
    // credentials would have left its trace in the log.
    BOOST_TEST(home.logCount("Authenticating ...") == 0);
    // The daemon is neither restarted nor signalled; the rewritten settings file alone has to
    // bring it to sign in.
    home.writeSettings({{"UserName", DAEMON_USER}, {"Password", DAEMON_PASSWORD}});
    BOOST_TEST(home.waitForLog("Authenticated"), home.log());
    BOOST_TEST(home.waitForLog("Configuration file reloaded"));
    BOOST_TEST(statusOf(home) == "login successful\n\n\n");
}

BOOST_AUTO_TEST_CASE(a_refused_password_is_forgotten_until_new_credentials_come)
{
    DaemonHome home("refused", {{"Password", "not the password"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_TEST(home.waitForLog("Bad credentials:"), home.log());
    BOOST_TEST(eventually([&] {
        return statusOf(home) ==
               "login failed\nUsername not found or incorrect password\nAUTH_CODE_INVALID_PASSWORD\n";
    }, PROCESS_WAIT));
    BOOST_TEST(home.waitForLog("Waiting for credentials ..."));
    // A refused password leaves the process alive and waiting, unlike the refused token in the
    // next test, which ends it.
    BOOST_TEST(daemon.running());
    home.writeSettings({{"Password", DAEMON_PASSWORD}});
    BOOST_TEST(home.waitForLog("Authenticated"), home.log());
}

BOOST_AUTO_TEST_CASE(a_refused_token_without_rich_ui_stops_for_good)
{
    DaemonHome home("badtoken", {{"Auth", "Ozu"}, {"authRefreshTokenp", "not-a-token"}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    // No new credentials are written here, so the exit with 10 must come from the refusal itself;
    // the count below shows that the token was tried once and not again.
    BOOST_TEST(daemon.waitForExit(60s) == 10, home.log());
    BOOST_TEST(home.logCount("Bad credentials:") == 1);
}

BOOST_AUTO_TEST_CASE(a_refresh_token_signs_in_and_names_the_user)
{
    // The token is fetched before the home is made, because it goes into the settings the daemon
    // starts with.
    const auto token =
        emulator().control("POST", fmt::format("/accounts/{}/refresh-token", DAEMON_USER));
    // The user name is left empty on purpose: the name logged at the end can then come only from
    // the sign-in with the token.
    DaemonHome home("token", {{"Auth", "Ozu"},
                              {"UserName", ""},
                              {"Password", ""},
                              {"authRefreshTokenp", token.at("refreshToken").get<std::string>()}});
    Process daemon(home, {"-b", "-c", home.configDir().string()});
    BOOST_TEST(home.waitForLog("Authenticated"), home.log());
    BOOST_TEST(home.waitForLog(fmt::format("Username: {}", DAEMON_USER)));
}

BOOST_AUTO_TEST_CASE(exit_on_idle_ends_after_the_first_pass)
{
    DaemonHome home("idle");
    Process daemon(home, {"-e", "-c", home.configDir().string()});
    BOOST_TEST(daemon.waitForExit(60s) == 0, home.log());
    BOOST_TEST(home.logCount("Scan complete. Exiting...") == 1);
}

BOOST_AUTO_TEST_CASE(a_blocked_account_is_retried_after_pauses)
{
    emulator().control("POST", "/accounts", {{"email", BLOCKED_USER}, {"password", BLOCKED_PASSWORD}});
    emulator().control("POST", fmt::format("/accounts/{}/state", BLOCKED_USER), {{"state", "blocked"}});
    DaemonHome home("blocked");
    // The body ends in ::_exit, which ends its whole process, so it has to run in a process apart
    // from the test runner. Its result comes back as the exit code alone.
    const int code = exitCodeOf([&] {
        // The first word takes the place of the program name, as in a real argv; the settings
        // follow as Name=value.
        const std::vector<std::string> words{"test",
                                             "ConfigDir=none",
                                             "ServiceRestUrl=" + emulator().baseUrl(),
                                             "SslCaFile=" + emulator().caFile(),
                                             std::string("UserName=") + BLOCKED_USER,
                                             std::string("Password=") + BLOCKED_PASSWORD,
                                             "VarDir=" + home.varDir().string(),
                                             "LogDir=" + home.logDir().string(),
                                             "FallbackDns=no"};
        // The pointers lead into the strings of words, so that vector must stay unchanged and
        // alive while they are used.
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        svc<SettingsManager>()->fillRunArgs(int(argv.size()), argv.data());
        std::vector<std::chrono::seconds> pauses;
        // Replaces the real sleep, so the pauses are recorded and cost no time. The account is
        // made active during the second pause: the first two attempts meet a blocked account and
        // the third can succeed.
        setSignInSleep([&](std::chrono::seconds pause) {
            pauses.push_back(pause);
            if (pauses.size() == 2)
                emulator().control("POST", fmt::format("/accounts/{}/state", BLOCKED_USER),
                                        {{"state", "active"}});
        });
        // Must come after the sleep is replaced. Two refusals give the pauses 30s and 30s and exit
        // code 0; a third pause, a missing one or another length gives 1.
        tryAuth(false);
        ::_exit(pauses == std::vector<std::chrono::seconds>{30s, 30s} ? 0 : 1);
    });
    BOOST_TEST(code == 0);
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace qv::test
