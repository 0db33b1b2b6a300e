/*
 * Turns sign-in, registration and sign-out requests into changes of the settings or run arguments,
 * followed by a save, a reload or a process exit. The password routes parse the body into the
 * handler's own fields, answer 202 and finish in defer, where failures can only be reported as
 * lifecycle events. Registration ends by filling a second handler, a UserPost, and scheduling its
 * defer, so both routes store credentials through the same code. The token route does its work
 * within onHandle and touches run arguments only. Each route that signs in or registers first
 * checks that no user name is stored yet.
 */
#include "localrest/UserRoutes.h"

#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "core/Lifecycle.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "localrest/RouteTask.h"
#include "utils/Constants.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/FileUtil.h"
#include "utils/Time.h"

namespace qv::http {

namespace {

// The example bodies here only accompany the route descriptions. The handlers look up their keys
// on their own, so a key added or renamed in an onHandle has to be changed here too.
constexpr const char* USER_PUT_EXAMPLE = "{\n"
                                         "\t\"user\": \"user@example.com\",\n"
                                         "\t\"pass\": \"between 6 and 256 characters\",\n"
                                         "\t\"c\": 144,\n"
                                         "\t\"rememberMe\": true\n"
                                         "}\n";
constexpr const char* USER_POST_EXAMPLE = "{\n"
                                          "\t\"user\": \"user@example.com\",\n"
                                          "\t\"pass\": \"between 6 and 256 characters\",\n"
                                          "\t\"passEncrypted\": false,\n"
                                          "\t\"rememberMe\": true\n"
                                          "}\n";
constexpr const char* OAUTH_EXAMPLE =
    "{\n"
    "\t\"access_token\": \"Required, String, Oauth token\",\n"
    "\t\"channel\": \"Required, String, Indicates 3rd party for which Auth0 should be done. Supported: Ozu.\",\n"
    "\t\"code\": \"Required, if access_token is missing. Authorization code from redirected URL in the Auth0 "
    "flow\",\n"
    "\t\"refresh_token\": \"Refresh_token for Auth0\",\n"
    "\t\"state\": \"State from the redirected URL in the Auth0 flow\"\n"
    "}\n";

// Body key -> run argument of the token channel. The core reads the plain refresh token from
// "authRefreshTokenp" ("authRefreshToken" holds the stored, encrypted form).
const std::pair<const char*, const char*> OAUTH_RUN_ARGS[] = {
    {"access_token", "authAccessToken"},
    {"code", "authCode"},
    {"state", "authState"},
    {"refresh_token", "authRefreshTokenp"},
};

bool userBoolOr(const nlohmann::json& body, const char* key, bool fallback)
{
    // Only an absent key gives the fallback; a key that is present but not a boolean, null
    // included, makes get throw.
    const auto found = body.find(key);
    return found == body.end() ? fallback : found->get<bool>();
}

std::string storedUserName()
{
    return svc<ClientInfo>()->getUserName();
}

// The settings file must exist before the credentials can be written into it.
bool userSettingsFileReady(SettingsManager& settings)
{
    const auto file = settings.getSettingFileName();
    if (util::existsRegularFile(file))
        return true;
    // Reached only when no regular file is there, so writing the empty text cannot wipe existing
    // settings.
    if (util::stringTofile("", file))
        return true;
    QV_ERROR("Unable pre-save config file");
    return false;
}

} // namespace

MetaHandler UserDelete::createMetaHandler()
{
    return plainRoute<UserDelete>("Logout");
}

void UserDelete::onHandle()
{
    if (prepareExit)
        return;
    try {
        svc<ClientInfo>()->logout();
    } catch (const std::exception& e) {
        throw JSONFailure(fmt::format("Cannot write config file: {}", e.what()), reply::internal_server_error);
    }
    // The exit waits on a detached thread so that onHandle can return first; exiting right here
    // would end the process while the request is still being handled.
    std::thread([] {
        util::sleep(1);
        QV_INFO("User logged out. Restarting ...");
        util::exit(util::normalExit);
    }).detach();
}

std::shared_ptr<UserPost> UserPost::newInstance()
{
    return std::make_shared<UserPost>();
}

MetaHandler UserPost::createMetaHandler()
{
    return sharedRoute<UserPost>("Login", USER_POST_EXAMPLE);
}

void UserPost::onHandle()
{
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    user = body.at("user").get<std::string>();
    pass = body.at("pass").get<std::string>();
    passEncrypted = userBoolOr(body, "passEncrypted", false);
    rememberMe = userBoolOr(body, "rememberMe", true);
    // Everything is parsed before this point, so a missing key or a wrong type throws before the
    // request is accepted. The lambda's shared pointer then keeps the handler and its fields alive
    // until defer has run.
    reserveEventAndWrite202Accept();
    scheduleRouteTask("UserPost::defer", [self = shared_from_this()] { self->defer(); });
}

void UserPost::defer()
{
    // Checked here and not in onHandle, because an earlier request may have stored a user while
    // this one was waiting to run.
    if (const auto stored = storedUserName(); !stored.empty()) {
        lifecycleEventError("login", fmt::format("User '{}' already logged in", stored), "AUTH_CODE_ALREADY_LOGGEDIN");
        return;
    }
    QV_INFO("Inveractive user {} logging in ...", user);
    try {
        std::string hashedPassword;
        std::string hashedPersonalKey;
        if (passEncrypted) {
            // An encrypted pass carries two values split at the first bar: "K|P" gives the
            // personal key K and the password hash P. Without a bar the throw comes before any
            // setting has changed.
            const auto bar = pass.find('|');
            if (bar == std::string::npos)
                throw std::runtime_error("Bad encPass");
            hashedPersonalKey = pass.substr(0, bar);
            hashedPassword = pass.substr(bar + 1);
        } else {
            // The hash comes first because it is also an input to the encryption of the personal
            // key.
            hashedPassword = crypto::getPasswordHash(pass);
            hashedPersonalKey = crypto::encryptPersonalKey(pass, hashedPassword);
        }
        auto& settings = *svc<SettingsManager>();
        // Without rememberMe the values go into run arguments only and this method returns before
        // it writes to the settings file. All three are set before the reload, which would
        // otherwise find an incomplete set.
        if (!rememberMe) {
            settings.setRunArg(KEY_USER_NAME, user);
            settings.setRunArg(KEY_HASHED_PASSWORD, hashedPassword);
            settings.setRunArg(KEY_HASHED_PERSONAL_KEY, hashedPersonalKey);
            settings.triggerReload();
            return;
        }
        // Without a settings file the core would never hear of the credentials.
        if (!userSettingsFileReady(settings))
            throw std::runtime_error("Unable to create the settings file " + settings.getSettingFileName().string());
        settings.put(KEY_USER_NAME, user);
        // With passEncrypted the plain password is unknown, so the hashed pair is stored whatever
        // the setting says. Otherwise KEY_CREATE_HASHED_PASSWORD decides, and counts as true when
        // absent. Erasing KEY_PASSWORD keeps an older plain password from staying beside the new
        // hash.
        if (passEncrypted || settings.getBool(KEY_CREATE_HASHED_PASSWORD, true)) {
            settings.put(KEY_HASHED_PASSWORD, hashedPassword);
            settings.put(KEY_HASHED_PERSONAL_KEY, hashedPersonalKey);
            settings.erase(KEY_PASSWORD);
        } else {
            settings.put(KEY_PASSWORD, pass);
        }
        settings.save(true);
        QV_INFO("Config saved");
    } catch (const std::exception& e) {
        QV_INFO("User {} login failed {}", user, e.what());
        lifecycleEventError("login", e.what(), "ERROR_LOGIN");
    }
}

std::shared_ptr<UserPut> UserPut::newInstance()
{
    return std::make_shared<UserPut>();
}

MetaHandler UserPut::createMetaHandler()
{
    return sharedRoute<UserPut>("Signup (register then login)", USER_PUT_EXAMPLE);
}

void UserPut::onHandle()
{
    checkJsonConentType();
    const auto body = nlohmann::json::parse(getRequest().body);
    m_user = body.at("user").get<std::string>();
    m_pass = body.at("pass").get<std::string>();
    // Unlike rememberMe this key has no default: a body without it throws before the 202 is
    // written.
    m_campaign = body.at("c").get<std::int32_t>();
    m_rememberMe = userBoolOr(body, "rememberMe", true);
    reserveEventAndWrite202Accept();
    scheduleRouteTask("UserPut::defer", [self = shared_from_this()] { self->defer(); });
}

void UserPut::defer()
{
    try {
        registerAccount();
    } catch (const std::exception& e) {
        QV_INFO("User {} registering error {}", m_user, e.what());
        lifecycleEventError("register", e.what(), "ERROR_REGISTER");
    }
}

// Failures leave in two ways: result code 1 pushes ERROR_CONNECTION and returns normally, while
// any other nonzero code, like an existing user, throws and becomes ERROR_REGISTER in defer.
// Nothing is scheduled in either case.
void UserPut::registerAccount()
{
    if (!storedUserName().empty())
        throw std::runtime_error("User already logged in");
    QV_INFO("Inveractive user {} registering ...", m_user);
    const auto result = rest::registerUser(true, m_user, crypto::getPasswordHash(m_pass), m_campaign);
    if (result.code == 1) {
        lifecycleEventError("register", "Cloud connection error", "ERROR_CONNECTION");
        return;
    }
    if (result.code != 0)
        throw std::runtime_error(result.errorMessage);
    // This handler serves only to carry the fields into UserPost::defer; its onHandle is not run.
    // passEncrypted stays false because m_pass is the plain password, which defer hashes again for
    // the settings.
    auto login = UserPost::newInstance();
    login->user = m_user;
    login->pass = m_pass;
    login->rememberMe = m_rememberMe;
    QV_INFO("Registered new user {}", m_user);
    // Pushed before the login is scheduled, so the success of the registration is queued ahead of
    // any event that login causes.
    pushCurrentEvent({{"sourceType", "register"}, {"type", "success"}});
    scheduleRouteTask("UserPost::defer", [login] { login->defer(); });
}

std::shared_ptr<OauthPost> OauthPost::newInstance()
{
    return std::make_shared<OauthPost>();
}

MetaHandler OauthPost::createMetaHandler()
{
    return sharedRoute<OauthPost>("Login via Oauth", OAUTH_EXAMPLE);
}

void OauthPost::onHandle()
{
    checkJsonConentType();
    reserveEventAndWrite202Accept();
    if (!storedUserName().empty()) {
        lifecycleEventError("login", "User already logged in", "AUTH_CODE_ALREADY_LOGGEDIN");
        return;
    }
    // The whole body is checked before any run argument changes, so a bad request leaves none
    // half set.
    const auto body = nlohmann::json::parse(getRequest().body);
    // Collected in a map first: a body with channel and code yields "Auth" and "authCode", and the
    // log line below then counts one token value, as "Auth" is subtracted. Optional keys that are
    // absent are left out, not set to empty.
    std::map<std::string, std::string> runArgs{{"Auth", body.at("channel").get<std::string>()}};
    for (const auto& [key, runArg] : OAUTH_RUN_ARGS) {
        if (const auto found = body.find(key); found != body.end())
            runArgs[runArg] = found->get<std::string>();
    }
    auto& settings = *svc<SettingsManager>();
    for (auto& [key, value] : runArgs)
        settings.setRunArg(key, value);
    QV_INFO("Sign-in through channel {} requested ({} token values given)", runArgs["Auth"], runArgs.size() - 1);
    // Comes after the loop so that the reload finds the channel together with all its token
    // values.
    settings.triggerReload();
}

void contributeUserRequestHandlers(RouteTable& routes)
{
    // The table is keyed by method and path, and insert_or_assign lets these entries replace
    // earlier ones under the same key.
    routes.insert_or_assign("DELETE:user", UserDelete::createMetaHandler());
    routes.insert_or_assign("PUT:user", UserPut::createMetaHandler());
    routes.insert_or_assign("POST:user", UserPost::createMetaHandler());
    routes.insert_or_assign("POST:oauth", OauthPost::createMetaHandler());
}

} // namespace qv::http
