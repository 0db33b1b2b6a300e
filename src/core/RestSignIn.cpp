/*
 * Signs the client in, keeps the session id and signs outgoing requests. auth and authYQ exchange
 * credentials for a session and register a function that can repeat the sign-in; getSession calls
 * that function when there is no session or a new one is forced, and stores the id. signRequest
 * uses the session id or an HMAC token, depending on the auth channel, and reAuth renews a session
 * the service rejected. In AuthResult, code 0 is success, 1 a failure worth retrying and 2 a
 * refusal.
 */
#include <array>
#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "core/ClientInfo.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/RestCrypto.h"
#include "core/RestShared.h"
#include "http/Client.h"
#include "utils/Time.h"

namespace qv::rest {

namespace {

using SignInFunction = std::function<AuthResult()>;

// Guards the session id and the sign-in function as values; the renewal itself is serialised by
// renewalMutex.
std::mutex& valueMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Recursive because reAuth holds it while calling getSession, which locks it again. It is taken
// before valueMutex, which is held only for a single copy or assignment; keep that order.
std::recursive_mutex& renewalMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

UUID& sessionValue()
{
    static UUID session;
    return session;
}

SignInFunction& signInValue()
{
    static SignInFunction function;
    return function;
}

UUID currentSession()
{
    std::lock_guard lock(valueMutex());
    return sessionValue();
}

void setSignInFunction(SignInFunction function)
{
    std::lock_guard lock(valueMutex());
    signInValue() = std::move(function);
}

SignInFunction signInFunction()
{
    std::lock_guard lock(valueMutex());
    return signInValue();
}

// Error texts that count as a final refusal even when the status is not 401; exchangePassword
// gives them code 2, so getSession does not retry them.
bool isRefusal(const std::string& errorMessage)
{
    static const std::array<std::string, 3> refusals{"AUTH_CODE_USER_NOT_FOUND", "AUTH_CODE_INVALID_PASSWORD",
                                                     "ACCT_STATE_CANCELLED_BY_USER"};
    return std::find(refusals.begin(), refusals.end(), errorMessage) != refusals.end();
}

nlohmann::json parseJsonReply(const http::Client& client)
{
    if (client.reply.content.empty() || !client.reply.isContentType("application/json"))
        throw std::runtime_error("Bad response content type");
    return nlohmann::json::parse(client.reply.content);
}

void prepareSignIn(http::Client& client, const std::string& resource, const std::string& hostName,
                   const std::string& authorization, const std::string& dateIso)
{
    client.request.method = "GET";
    client.request.uri = getEndpoint() + resource;
    client.request.insertOrUpdateHeader(http::header("x-client-host", hostName));
    client.request.insertOrUpdateHeader(http::header("Authorization", authorization));
    addDateHeaders(client, dateIso);
}

void exchangePassword(http::Client& client, AuthResult& result)
{
    client.execute();
    const auto body = parseJsonReply(client);
    const int status = int(client.reply.status);
    if (status == 200) {
        result.sessionId = UUID(body.at("sessionId").get<std::string>());
        // Set after the id has been read, so a reply with a missing sessionId throws first and
        // ends as code 1.
        result.code = 0;
        return;
    }
    result.errorMessage = body.at("errorMessage").get<std::string>();
    if (status == 401 || isRefusal(result.errorMessage)) {
        result.code = 2;
        return;
    }
    // The caller's catch turns this into code 1 and keeps the service's errorMessage, as that is
    // already filled in.
    throw std::runtime_error(fmt::format("HTTP status: {}", status));
}

void exchangeOzu(http::Client& client, AuthResult& result)
{
    client.execute();
    const auto body = parseJsonReply(client);
    const int status = int(client.reply.status);
    if (status == 200) {
        result.sessionId = UUID(body.at("sessionId").get<std::string>());
        result.user = body.at("user").get<std::string>();
        const auto token = body.find("refreshToken");
        if (token != body.end() && token->is_string())
            result.refreshToken = token->get<std::string>();
        result.code = 0;
        return;
    }
    result.errorMessage = body.at("errorMessage").get<std::string>();
    if (status == 401) {
        result.code = 2;
        return;
    }
    throw std::runtime_error(fmt::format("HTTP status: {}", status));
}

// A refresh token wins over code and state, which are used only when both are present; with
// neither the result is empty and authYQ refuses without a request. Channel c1, code k, state s
// and port 8080 give "/account/ozu/session?channel=c1&code=k&state=s&port=8080".
std::string ozuResource(const std::string& channel, const std::string& code, const std::string& state,
                        const std::string& refreshToken)
{
    std::string resource = fmt::format("/account/ozu/session?channel={}", channel);
    if (!refreshToken.empty())
        resource += fmt::format("&refresh_token={}", http::urlEncode(refreshToken));
    else if (!code.empty() && !state.empty())
        resource += fmt::format("&code={}&state={}", http::urlEncode(code), http::urlEncode(state));
    else
        return {};
    if (const auto port = webUiPort())
        resource += fmt::format("&port={}", *port);
    return resource;
}

// Runs only as the registered sign-in function, so a refusal here concerns a session that once
// worked. A temporary block ends the process with code 0, and missing code or state with code 10.
// Otherwise code 2 goes back to getSession, which exits with code 1.
AuthResult ozuRenewal(const std::string& channel, const std::string& code, const std::string& state,
                      const std::string& refreshToken)
{
    AuthResult result = authYQ(channel, code, state, refreshToken);
    if (result.code != 2)
        return result;
    QV_INFO("Exit due bad credentials: {}", result.errorMessage);
    if (result.errorMessage == "AUTH_CODE_TEMPORARILY_BLOCKED") {
        QV_INFO("Restarting ...");
        exitProcess(0);
    }
    if (code.empty() || state.empty()) {
        QV_INFO("App stopped");
        exitProcess(10);
    }
    return result;
}

} // namespace

std::string getDateIso()
{
    return util::toFormattedString(util::nowRealUTC(), "%Y-%m-%dT%H:%M:%SZ");
}

std::string getHttpDate()
{
    return util::toFormattedString(util::nowRealUTC(), "%a, %d %b %Y %H:%M:%S GMT");
}

AuthorizationToken getAuthorizationToken(const std::string& method, const std::string& resource,
                                         const std::string& userName, const std::string& passwordHash,
                                         const UUID& apiKey)
{
    AuthorizationToken token;
    token.dateIso = getDateIso();
    const std::string apiKeyText = apiKey;
    // The signature covers the key, method, decoded resource and time, joined by bars, so a
    // request must be sent with exactly the values signed here. The password hash goes into the
    // HMAC but is not itself written to the header.
    const std::string signedText =
        fmt::format("{}|{}|{}|{}", apiKeyText, method, http::urlDecode(resource), token.dateIso);
    token.value =
        fmt::format("hmac {}:{}:{}", apiKeyText, userName, hmacSha1Base64(signedText, passwordHash));
    return token;
}

AuthorizationToken getAuthorizationToken(const std::string& userName, const std::string& passwordHash,
                                         const UUID& apiKey)
{
    return getAuthorizationToken("GET", "/account/session", userName, passwordHash, apiKey);
}

// The comparison ignores case, and any other channel value, an empty one included, selects the
// session id.
bool isSessionIdBasedAuth()
{
    return !boost::iequals(authChannel(), "HMAC");
}

void signRequest(http::request& outgoing, const RestRequest& request)
{
    if (isSessionIdBasedAuth()) {
        const std::string session = getSession(false);
        outgoing.insertOrUpdateHeader(http::header("Authorization", session));
        outgoing.insertOrUpdateHeader(http::header("date-iso", getDateIso()));
    } else {
        const auto& client = *svc<ClientInfo>();
        const auto token = getAuthorizationToken(request.method(), request.resource(), client.getUserName(),
                                                 client.getPasswordHash(), UUID(client.getProductCode()));
        outgoing.insertOrUpdateHeader(http::header("Authorization", token.value));
        // Must be the token's own time: the signature includes it, and a second getDateIso call
        // could fall into the next second and no longer match.
        outgoing.insertOrUpdateHeader(http::header("date-iso", token.dateIso));
    }
    outgoing.insertOrUpdateHeader(http::header("Date", getHttpDate()));
    const std::string userId = userIdSetting();
    if (!userId.empty())
        outgoing.insertOrUpdateHeader(http::header("UserID", userId));
}

AuthResult auth(bool singleAttempt, const std::string& userName, const std::string& passwordHash,
                const std::string& hostName)
{
    checkMaintenanceBeforeFirstSignIn();
    // Registered before the exchange, so getSession can try again later even if this first attempt
    // fails. The function passes singleAttempt as false, so renewals get 10 attempts whatever the
    // first caller chose.
    setSignInFunction(
        [userName, passwordHash, hostName] { return auth(false, userName, passwordHash, hostName); });

    AuthResult result;
    http::Client client;
    client.setMaxBodyInMemory(MAX_JSON_REPLY_BYTES);
    client.attempts = singleAttempt ? 1 : 10;
    try {
        const auto token =
            getAuthorizationToken(userName, passwordHash, UUID(svc<ClientInfo>()->getProductCode()));
        // The token was signed for GET and /account/session by the short getAuthorizationToken
        // overload; the method and resource used here have to stay the same as there.
        prepareSignIn(client, "/account/session", hostName, token.value, token.dateIso);
        exchangePassword(client, result);
    } catch (const std::exception& e) {
        if (result.errorMessage.empty())
            result.errorMessage = e.what();
        QV_TRACE("{} {}. Error message '{}'. HTTP status {} {}", client.request.method, client.request.uri,
                 result.errorMessage, int(client.reply.status),
                 http::reply::status_to_string(client.reply.status));
        result.code = 1;
    }
    return result;
}

AuthResult authYQ(const std::string& channel, const std::string& code, const std::string& state,
                  const std::string& refreshToken)
{
    checkMaintenanceBeforeFirstSignIn();
    AuthResult result;
    const std::string resource = ozuResource(channel, code, state, refreshToken);
    if (resource.empty()) {
        result.code = 2;
        result.errorMessage = "No credentials provided";
        return result;
    }

    http::Client client;
    client.setMaxBodyInMemory(MAX_JSON_REPLY_BYTES);
    try {
        prepareSignIn(client, resource, svc<ClientInfo>()->detectHostName(),
                      svc<ClientInfo>()->getProductCode(), getDateIso());
        exchangeOzu(client, result);
    } catch (const std::exception& e) {
        if (result.errorMessage.empty())
            result.errorMessage = e.what();
        // The query may hold the code, state or refresh token, hence the masked URL.
        QV_TRACE("{} {}. {}", client.request.method, urlForLog(client.request.uri), result.errorMessage);
        result.code = 1;
        return result;
    }
    // Only a success replaces the sign-in function. The new one carries the refresh token from
    // this reply, so each renewal hands its token on to the next, and a failed renewal leaves the
    // former function in place.
    if (result.code == 0) {
        setSignInFunction([channel, code, state, token = result.refreshToken] {
            return ozuRenewal(channel, code, state, token);
        });
    }
    return result;
}

// Returns the stored session unless force is set or the id is zero; otherwise signs in under
// renewalMutex, so other callers wait and then find the new id. Throws when no sign-in function
// has been registered yet.
UUID getSession(bool force)
{
    std::lock_guard lock(renewalMutex());
    if (!force && !currentSession().isZero())
        return currentSession();
    // A copy, because the sign-in registers a new function while it runs; calling the stored one
    // directly would destroy the closure in mid-call.
    const SignInFunction signIn = signInFunction();
    if (!signIn)
        throw std::runtime_error("Not signed in");

    reportToWatchDog("qv::UUID qv::rest::getSession(bool)");
    AuthResult result = signIn();
    // Code 1 is retried without limit: after 3 seconds checkMaintenance waits for the service, and
    // the watchdog is told again before the next attempt.
    while (result.code == 1) {
        QV_TRACE("Network error when authentication: {}. Retrying ...", result.errorMessage);
        sleepFor(std::chrono::seconds(3));
        checkMaintenance();
        reportToWatchDog("qv::UUID qv::rest::getSession(bool)");
        result = signIn();
    }
    if (result.code == 2) {
        QV_INFO("Exit due bad user credentials");
        exitProcess(1);
    }
    setSession(result.sessionId);
    return result.sessionId;
}

// Takes only valueMutex, so it does not wait for a renewal in progress. Storing a zero id makes
// the next getSession(false) sign in again.
void setSession(const UUID& sessionId)
{
    std::lock_guard lock(valueMutex());
    sessionValue() = sessionId;
}

void reAuth(const http::request& rejected)
{
    // The comparison and the renewal happen under one lock, so that threads rejected together
    // renew the session once.
    std::lock_guard lock(renewalMutex());
    const auto sent = rejected.findHeader("Authorization");
    const std::string current = currentSession();
    // Suppose two threads were rejected with session A. The first finds A current and renews to B;
    // the second then compares A with B and returns, ready to resend with B. An HMAC header never
    // equals a session id, so it causes no renewal.
    if (!sent.empty() && sent.front() == current)
        getSession(true);
}

} // namespace qv::rest
