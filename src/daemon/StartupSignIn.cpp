/*
 * Signs the daemon in by repeating a cycle until one succeeds. Each cycle reads the current
 * settings, turns them into a stored service call and runs that call until it brings success or a
 * final refusal. Without usable credentials, or after a refusal that permits waiting, it pauses,
 * reloads the settings and begins again. Both channels share this loop and differ in how they
 * build the call, so retries and refusals are handled in one place. Settings carry the credentials
 * between the steps, and lifecycle events report the outcome.
 */
#include "daemon/StartupSignIn.h"

#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/signals2.hpp>
#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "daemon/ProcessSettings.h"
#include "daemon/StartupFiles.h"
#include "daemon/StatusFile.h"
#include "http/Backoff.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr auto REGISTRATION_PAUSE = 30s;
constexpr auto BLOCKED_PAUSE = 30s;
constexpr auto BLOCKED_LONG_PAUSE = 900s;
constexpr std::int64_t BLOCKED_SHORT_PERIOD = 901;
// Time zones lie within a day of UTC.
constexpr std::int64_t MAX_ZONE_OFFSET_MINUTES = 24 * 60;
// Between two rounds of waiting for credentials.
constexpr auto CREDENTIALS_PAUSE = 2s;

// Guards signInSleep, since a std::function must not be copied while another thread replaces it.
std::mutex sleepMutex;
SignInSleep signInSleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };

// A long pause that the watchdog is told about first.
void pauseSignIn(std::chrono::seconds duration)
{
    svc<WatchDog>()->suspendThread();
    SignInSleep sleep;
    {
        // The function is copied under the lock and called after it is released, so setSignInSleep
        // need not wait for a long pause to end.
        std::lock_guard lock(sleepMutex);
        sleep = signInSleep;
    }
    sleep(duration);
}

std::string setting(const char* key)
{
    return svc<SettingsManager>()->get(key);
}

// One object serves all cycles of a tryAuth call. prepareCycle must come before callUntilAnswered,
// because it fills m_call and calling an empty std::function throws.
class SignIn {
public:
    explicit SignIn(bool registerUser) : m_registerUser(registerUser) {}

    // Prepares the credentials of this cycle; false when there are none to use.
    bool prepareCycle()
    {
        // Read anew in each cycle, so a reload can switch the channel. The comparison ignores
        // case, and a value other than these two takes the token path.
        const auto channel = confAuth.get();
        m_keepWaiting = confRichUi.getBool();
        if (boost::iequals(channel, "PASSWORD") || boost::iequals(channel, "HMAC"))
            return preparePassword();
        return prepareToken(channel);
    }

    // Calls the service until it answers; true when signed in, false when the credentials were
    // refused and new ones must be waited for.
    bool callUntilAnswered()
    {
        QV_INFO("Authenticating ...");
        // The blocked period counts from the start of the calls, not from the first blocked
        // answer, so time spent on connection errors is included.
        auto noted = util::nowUTC();
        http::BackoffDelayObject connectionRetry;
        for (;;) {
            const auto result = m_call();
            if (result.code == 0) {
                signedIn(result);
                return true;
            }
            if (result.code == 1) {
                lifecycleEventError("login", "Cloud connection error", "ERROR_CONNECTION");
                QV_TRACE("Authentication error. Retrying ...");
                // A single-attempt sign-in would otherwise call the service in a tight loop.
                connectionRetry.wait();
                continue;
            }
            if (result.code != 2)
                continue;
            QV_INFO("Bad credentials: {}", result.errorMessage);
            lifecycleEventError("login", "Username not found or incorrect password", result.errorMessage);
            // A blocked account keeps its credentials: the same call is repeated after the pause.
            if (result.errorMessage == "AUTH_CODE_TEMPORARILY_BLOCKED") {
                waitWhileBlocked(noted);
                continue;
            }
            // Reached only on the token channel, because preparePassword sets m_keepWaiting to
            // true.
            if (!m_keepWaiting)
                util::exit(util::stopForGood);
            // Left in place, the refused name and hash would pass preparePassword again and be
            // sent once more in the next cycle.
            for (const char* key : {KEY_USER_NAME, KEY_HASHED_PASSWORD, KEY_HASHED_PERSONAL_KEY})
                svc<SettingsManager>()->erase(key);
            return false;
        }
    }

    void waitForCredentials()
    {
        lifecycleEventSuccess("readyForLogin", "Ready for login");
        QV_INFO("Waiting for credentials ...");
        pauseSignIn(CREDENTIALS_PAUSE);
        const auto error = svc<SettingsManager>()->reload();
        // The value "none" silences only the log lines; the reload above has already run.
        if (setting(KEY_CONFIG_DIR) != "none") {
            if (error.empty())
                QV_INFO("Configuration file reloaded");
            else
                QV_INFO("Unable to open configuration file: {}", error);
        }
        m_firstCycle = false;
    }

private:
    // A user name plus either a clear password or a stored hash makes the cycle ready.
    bool preparePassword()
    {
        auto& client = *svc<ClientInfo>();
        const auto user = client.getUserName();
        bool ready = true;
        if (user.empty()) {
            reportEmptyUserName();
            ready = false;
        } else if (setting(KEY_PASSWORD).empty() && client.getPasswordHash().empty()) {
            QV_FATAL("Password is not set");
            lifecycleEventError("login", "Password is not set", "ERROR_PASSWORD_IS_NOT_SET");
            ready = false;
        }
        // Must precede registration and sign-in, as both send the hash. It runs even when the user
        // name is missing, so a clear password is converted in that case too.
        hashClearPassword();
        if (ready && m_registerUser)
            registerNewUser(user);
        // The user name is fixed here, while the hash and host name are read again at each
        // attempt.
        m_call = [user] {
            return rest::auth(true, user, svc<ClientInfo>()->getPasswordHash(),
                              svc<ClientInfo>()->detectHostName());
        };
        m_keepWaiting = true;
        return ready;
    }

    // Says which file lacks the name: the daemon then waits for credentials.
    void reportEmptyUserName()
    {
        const auto file = svc<SettingsManager>()->getSettingFileName().string();
        // The first cycle raises no lifecycle event and writes the status file directly; later
        // cycles raise the login error instead.
        if (!m_firstCycle) {
            lifecycleEventError("login", "Empty username", "AUTH_ERROR_EMPTY_USERNAME");
            QV_FATAL("no UserName in {}", file);
            return;
        }
        QV_WARNING("no UserName in {}", file);
        // writeStatusFile does not check for an empty path and would log a failed open.
        if (!confStatusFile.get().empty())
            writeStatusFile("error", "login", "AUTH_ERROR_EMPTY_USERNAME");
    }

    // The clear password never stays in the settings: its hash signs in, and the personal key
    // is kept encrypted under that hash.
    void hashClearPassword()
    {
        auto& settings = *svc<SettingsManager>();
        const auto password = setting(KEY_PASSWORD);
        // Setting KEY_CREATE_HASHED_PASSWORD to false leaves the settings untouched; when absent
        // it counts as true.
        if (password.empty() || !settings.getBool(KEY_CREATE_HASHED_PASSWORD, true))
            return;
        const auto hash = crypto::getPasswordHash(password);
        settings.put(KEY_HASHED_PASSWORD, hash);
        settings.put(KEY_HASHED_PERSONAL_KEY, crypto::encryptPersonalKey(password, hash));
        settings.erase(KEY_PASSWORD);
        // Without a settings file the hashed forms stay in memory only.
        if (!util::existsRegularFile(settings.getSettingFileName()))
            return;
        try {
            settings.save(false);
        } catch (const std::exception& e) {
            // A failed save does not stop the sign-in, which continues with the values in memory.
            QV_ERROR("Unable to save configuration file {}: {}", settings.getSettingFileName().string(),
                     e.what());
        }
    }

    void registerNewUser(const std::string& user)
    {
        QV_INFO("Registering new user ...");
        const auto result =
            rest::registerUser(false, user, svc<ClientInfo>()->getPasswordHash(), campaignId());
        if (result.code == 0) {
            QV_INFO("Registered");
            lifecycleEventSuccess("register", "");
            return;
        }
        QV_INFO("Registering new user failed");
        lifecycleEventError("register", result.errorMessage, result.errorMessage);
        // Registration is not tried again: a failure holds the thread here, so tryAuth does not go
        // on to sign in.
        for (;;)
            pauseSignIn(REGISTRATION_PAUSE);
    }

    static std::int32_t campaignId()
    {
        // std::stol accepts leading digits, so "42x" gives 42, while an empty or non-numeric
        // setting gives 0.
        try {
            return std::int32_t(std::stol(confCampaignId.get()));
        } catch (const std::exception&) {
            return 0;
        }
    }

    bool prepareToken(const std::string& channel)
    {
        const auto code = setting("authCode");
        const auto state = setting("authState");
        // This value takes precedence; the encrypted authRefreshToken is decrypted only when it is
        // empty.
        auto refreshToken = setting("authRefreshTokenp");
        if (refreshToken.empty() && !setting("authRefreshToken").empty())
            refreshToken = storedRefreshToken();
        // With a code and state, a refusal leads to waiting for new ones instead of ending the
        // process.
        if (!code.empty() && !state.empty())
            m_keepWaiting = true;
        m_call = [channel, code, state, refreshToken] {
            auto result = rest::authYQ(channel, code, state, refreshToken);
            if (result.code == 0)
                adjustTimeZone();
            return result;
        };
        // A code without its state does not count, but a refresh token alone is enough.
        return (!code.empty() && !state.empty()) || !refreshToken.empty();
    }

    static std::string storedRefreshToken()
    {
        try {
            return crypto::decryptPersonalKey(setting("authRefreshToken"), confRefreshTokenKey.get());
        } catch (const std::exception& e) {
            // An undecryptable token is treated as absent, so a code and state can still sign in.
            QV_WARNING("Stored refresh token unreadable: {}", e.what());
            return {};
        }
    }

    void signedIn(const rest::AuthResult& result)
    {
        lifecycleEventSuccess("login", "");
        rest::setSession(result.sessionId);
        // The token channel can sign in without a configured name, so the service's answer
        // supplies it.
        if (setting(KEY_USER_NAME).empty())
            svc<SettingsManager>()->setRunArg(KEY_USER_NAME, result.user);
        // Encrypted under the key storedRefreshToken decrypts with, so the event's message has the
        // form of the authRefreshToken setting.
        if (!result.refreshToken.empty())
            lifecycleEventSuccess("authRefreshToken",
                                  crypto::encryptPersonalKey(result.refreshToken, confRefreshTokenKey.get()));
        // Answers the "authenticate" wait raised on entry, now that the session is in use.
        lifecycleEventSuccess("authenticate", "");
        QV_INFO("Authenticated");
    }

    void waitWhileBlocked(std::int64_t& noted)
    {
        // Differences up to 900 get the short pause and 901 the long one. Resetting noted
        // afterwards makes the next blocked answers start with short pauses again.
        if (util::nowUTC() - noted < BLOCKED_SHORT_PERIOD) {
            pauseSignIn(BLOCKED_PAUSE);
            return;
        }
        QV_INFO("Sleeping for 15 minutes ...");
        pauseSignIn(BLOCKED_LONG_PAUSE);
        noted = util::nowUTC();
    }

    const bool m_registerUser;
    bool m_firstCycle = true;
    // Decides whether refused credentials lead to another wait or to the end of the process.
    bool m_keepWaiting = false;
    std::function<rest::AuthResult()> m_call;
};

} // namespace

// A pause already running finishes with the function it copied. An empty function would make the
// next pause throw.
SignInSleep setSignInSleep(SignInSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    return std::exchange(signInSleep, std::move(sleep));
}

void tryAuth(bool registerUser)
{
    // The status file words this event as a failed login, which would be written before the first
    // attempt.
    if (!isNasEdition())
        lifecycleEventError("authenticate", "Waiting for authentication", "AUTH_WAITING_FOR_AUTHENTICATION");
    SignIn signIn(registerUser);
    for (;;) {
        // Missing credentials skip the service call and go straight to the wait.
        if (signIn.prepareCycle() && signIn.callUntilAnswered())
            return;
        signIn.waitForCredentials();
    }
}

void adjustTimeZone(const boost::filesystem::path& localTimeFile)
{
    boost::system::error_code error;
    // symlink_status does not follow links, so a dangling link also counts as a local time zone.
    if (boost::filesystem::exists(boost::filesystem::symlink_status(localTimeFile, error)))
        return;
    try {
        // A missing or non-numeric field throws, and the handler below leaves the current shift
        // unchanged.
        const auto minutes = rest::getAccountInformation().at("timeZoneOffset").get<std::int64_t>();
        if (minutes < -MAX_ZONE_OFFSET_MINUTES || minutes > MAX_ZONE_OFFSET_MINUTES)
            throw std::out_of_range(fmt::format("offset {} minutes", minutes));
        // Minutes become seconds: an offset of 180 is stored as 10800.
        util::userTimezoneShift = minutes * 60;
    } catch (const std::exception& e) {
        QV_WARNING("Unable to get user timezone offset: {}", e.what());
    }
}

} // namespace qv
