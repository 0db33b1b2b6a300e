/*
 * Runs a REST request against the service as a loop of attempts. restCall waits, builds and signs
 * the request, executes it, and actOnStatus sorts the reply into one of three outcomes: hand it
 * back, try again with a renewed session, or count a failed attempt. Refusals that repeating
 * cannot cure leave the loop as HttpError, while a call that has used up its attempts ends in
 * RequestError carrying the last answer. The retry timing is shared by the process behind a mutex;
 * the attempt limit, the stop check and the count of replies read belong to the calling thread.
 * AttemptLimit and StopCheck act only on calls that start on their thread while they live.
 */
#include "core/QvRestClientCommon.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>

#include "core/ClientInfo.h"
#include "core/EndpointsManager.h"
#include "core/Log.h"
#include "core/Redact.h"
#include "core/RestReplyReads.h"
#include "core/RestShared.h"
#include "http/Backoff.h"
#include "http/Client.h"
#include "utils/Error.h"

namespace qv::rest {

namespace {

// A service that answers 401 to every new session would otherwise be signed in to without end.
constexpr std::uint32_t MAX_SESSION_RENEWALS = 3;

// Compared for equality with the service's errorMessage, so a change to this text would turn a
// retried clock refusal into a thrown HttpError.
constexpr const char* CLOCK_SKEW_MESSAGE =
    "The difference between the request time and the current time is too large.";

// A command's run retries a refused request as the daemon does, but a few times only: it reports
// the failure of that request and goes on with the rest, where the daemon would keep trying.
constexpr std::uint64_t BATCH_ATTEMPTS = 4;

// Codes of this category are HTTP status codes, and their message is the status text.
class RestErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "rest"; }
    std::string message(int code) const override
    {
        return http::reply::status_to_string(http::reply::status_type(code));
    }
};

class BackoffRetryDelay : public RetryDelay {
public:
    void wait() override { m_backoff.wait(); }
    void waitChecked(const std::function<void()>& check) override { m_backoff.wait(check); }
    int getJitter() override { return int(m_backoff.getJitter()); }

private:
    http::BackoffDelayObject m_backoff;
};

std::mutex& timingMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold timingMutex while they use the returned reference; what they need afterwards is
// copied out first.
RetryTiming& currentTiming()
{
    static RetryTiming timing;
    return timing;
}

// Accepts either one object of name and value pairs or an array of objects, of which only the
// first member is used. Values that are not strings are sent as their JSON text, so 5 becomes "5".
// A null value, the default of a RestRequest, adds nothing.
void copyHeaders(const nlohmann::json& headers, http::request& outgoing)
{
    const auto insert = [&outgoing](const std::string& name, const nlohmann::json& value) {
        outgoing.insertOrUpdateHeader(
            http::header(name, value.is_string() ? value.get<std::string>() : value.dump()));
    };
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items())
            insert(name, value);
        return;
    }
    if (!headers.is_array())
        return;
    for (const auto& element : headers) {
        if (element.is_object() && !element.empty())
            insert(element.begin().key(), element.begin().value());
    }
}

thread_local std::uint64_t threadRepliesRead = 0;

// Every reading of a reply's body as JSON: each reply is read at most once.
nlohmann::json readReply(const http::reply& reply)
{
    // Counted before parsing, so a body that turns out to be malformed is included.
    ++threadRepliesRead;
    return nlohmann::json::parse(reply.content);
}

std::string textMember(const nlohmann::json& body, const char* member)
{
    const auto found = body.find(member);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The service's explanation of a refused or failed attempt, read from the reply's body when it is
// first asked for: a reply whose text nobody needs is not read at all.
class ServiceError {
public:
    // Keeps a reference to the reply, so the object must not outlive the attempt: the next execute
    // on the same client replaces what it would read.
    explicit ServiceError(const http::reply& reply) : m_reply(reply) {}
    const std::string& message()
    {
        read();
        return m_message;
    }
    const std::string& misc()
    {
        read();
        return m_misc;
    }

private:
    void read()
    {
        if (m_read)
            return;
        // Set before the parse so that a malformed body is tried once only; both texts then stay
        // empty.
        m_read = true;
        try {
            const auto body = readReply(m_reply);
            if (!body.is_object())
                return;
            m_message = textMember(body, "errorMessage");
            m_misc = textMember(body, "misc");
        } catch (const std::exception&) {
        }
    }

    const http::reply& m_reply;
    bool m_read = false;
    std::string m_message;
    std::string m_misc;
};

// Return ends the call with the reply, Again repeats it without spending an attempt, and Failed
// spends one.
enum class Outcome { Return, Again, Failed };

Outcome serviceError()
{
    if (batchMode())
        QV_INFO("Service error");
    return Outcome::Failed;
}

Outcome errorBody(const http::Client& client, ServiceError& error, const std::string& method,
                  const std::string& url)
{
    const std::string& errorMessage = error.message();
    const std::string& misc = error.misc();
    // The object's cloud folder went away (deleted on another device or on the web): a refusal of
    // this one call, which its caller handles; the rest of the local database stays as it is.
    if (errorMessage == INVALID_PARENT_MESSAGE)
        QV_INFO("{} {} refused: {}", method, url, errorMessage);
    // The one refusal handled here that is worth repeating: the next attempt is signed anew, after
    // checkMaintenance has run. The others leave by the throw below.
    if (errorMessage == CLOCK_SKEW_MESSAGE)
        return Outcome::Failed;
    QV_TRACE("{} {} Bad request. {} ({})", method, url, errorMessage, misc);
    throw http::HttpError(client.reply, errorMessage).misc(misc);
}

// The order of the tests matters: the special statuses are picked out first, and whatever reaches
// the end goes back to the caller as a normal reply.
Outcome actOnStatus(http::Client& client, ServiceError& error, RestReply& result, const std::string& method,
                    bool mayRenew)
{
    const int status = int(client.reply.status);
    const std::string url = redact::text(client.request.uri);
    if (status >= 200 && status <= 299) {
        // Other content types and empty bodies leave the JSON null. A malformed JSON body throws
        // to restCall, which counts it as a failed attempt even though the status was a success.
        if (!client.reply.content.empty() && client.reply.isContentType("application/json"))
            result.json = readReply(client.reply);
        return Outcome::Return;
    }
    if (status == 401 && isSessionIdBasedAuth()) {
        if (!mayRenew) {
            QV_TRACE("{} {} Unauthorized after renewed sessions", method, url);
            return Outcome::Failed;
        }
        reAuth(client.request);
        return Outcome::Again;
    }
    if (status == 401) {
        QV_TRACE("{} {} Unauthorized", method, url);
        QV_INFO("Exit because bad user credentials");
        exitProcess(10);
    }
    if (status == 500) {
        QV_TRACE("{} {} Internal server error", method, url);
        return serviceError();
    }
    if (status == 502) {
        QV_TRACE("{} {} Bad Gateway", method, url);
        return serviceError();
    }
    if (status == 503) {
        QV_TRACE("{} {} Service unavailable", method, url);
        return serviceError();
    }
    // Insufficient storage is an answer for the caller, not a fault to retry; it is told from
    // success by the reply's status, and the JSON stays null.
    if (status == 507)
        return Outcome::Return;
    if (status < 200)
        return Outcome::Failed;
    if (status == 400 || status == 403 || status == 405 || status == 409)
        return errorBody(client, error, method, url);
    // Remaining statuses, 404 among them, are returned with a null JSON, so callers must look at
    // the status.
    return Outcome::Return;
}

void fillReply(const http::Client& client, RestReply& result)
{
    result.status = std::int32_t(client.reply.status);
    // An array of one-member objects keeps repeated headers and their order, which a single object
    // would lose; findHeader relies on this form.
    result.headers = nlohmann::json::array();
    for (const auto& header : client.reply.headers)
        result.headers.push_back(nlohmann::json{{header.name, header.value}});
}

} // namespace

RestRequest& RestRequest::method(std::string value)
{
    m_method = std::move(value);
    return *this;
}

RestRequest& RestRequest::resource(std::string value)
{
    m_resource = std::move(value);
    return *this;
}

RestRequest& RestRequest::body(nlohmann::json value)
{
    m_body = std::move(value);
    return *this;
}

RestRequest& RestRequest::attempts(std::uint64_t value)
{
    m_attempts = value;
    return *this;
}

nlohmann::json RestReply::findHeader(const std::string& name) const
{
    nlohmann::json values;
    if (!headers.is_array())
        return values;
    for (const auto& header : headers) {
        if (!header.is_object() || header.empty() || !boost::iequals(header.begin().key(), name))
            continue;
        // The first push turns the null into an array, so even a single match comes back as an
        // array of one.
        values.push_back(header.begin().value());
    }
    return values;
}

const std::error_category& rest_error_category()
{
    static const RestErrorCategory category;
    return category;
}

std::string getEndpoint()
{
    return getEndpointsInfo(storedUserName()).restUrl;
}

RetryTiming setRetryTiming(RetryTiming timing)
{
    std::lock_guard lock(timingMutex());
    RetryTiming previous = currentTiming();
    if (timing.makeDelay)
        currentTiming().makeDelay = std::move(timing.makeDelay);
    if (timing.sleep)
        currentTiming().sleep = std::move(timing.sleep);
    return previous;
}

std::unique_ptr<RetryDelay> makeRetryDelay()
{
    // The factory is copied under the lock and called outside it, so that it may use the timing
    // functions itself without a deadlock.
    std::function<std::unique_ptr<RetryDelay>()> factory;
    {
        std::lock_guard lock(timingMutex());
        factory = currentTiming().makeDelay;
    }
    if (factory)
        return factory();
    return std::make_unique<BackoffRetryDelay>();
}

void sleepFor(std::chrono::seconds duration)
{
    // Copied out for the same reason, and because sleeping under the lock would hold up every
    // other thread that needs the timing.
    std::function<void(std::chrono::seconds)> sleeper;
    {
        std::lock_guard lock(timingMutex());
        sleeper = currentTiming().sleep;
    }
    if (sleeper)
        return sleeper(duration);
    std::this_thread::sleep_for(duration);
}

namespace {

thread_local std::uint64_t threadAttemptLimit = std::numeric_limits<std::uint64_t>::max();
thread_local std::function<void()> threadStopCheck;

} // namespace

AttemptLimit::AttemptLimit(std::uint64_t attempts) : m_previous(threadAttemptLimit)
{
    // Nested limits can only tighten: inside a limit of 2, asking for 5 leaves 2. The floor of 1
    // matters because restCall decrements before it compares with 0, and a limit of 0 would wrap
    // round to a huge count.
    threadAttemptLimit = std::min(threadAttemptLimit, std::max<std::uint64_t>(attempts, 1));
}

AttemptLimit::~AttemptLimit()
{
    threadAttemptLimit = m_previous;
}

StopCheck::StopCheck(std::function<void()> check) : m_previous(std::move(threadStopCheck))
{
    // Unlike nested attempt limits, an inner check replaces the outer one until it is destroyed;
    // the outer check does not run meanwhile.
    threadStopCheck = std::move(check);
}

StopCheck::~StopCheck()
{
    threadStopCheck = std::move(m_previous);
}

RequestError::RequestError(std::string lastAnswer)
    : std::runtime_error("Request error"), m_lastAnswer(std::move(lastAnswer))
{
}

std::string describeError(const std::exception& error)
{
    const auto* spent = dynamic_cast<const RequestError*>(&error);
    if (!spent || spent->lastAnswer().empty())
        return error.what();
    return fmt::format("{} ({})", error.what(), spent->lastAnswer());
}

std::string shownText(std::string_view text, std::size_t limit)
{
    std::string shown;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Unsigned, because a negative char from a byte of 0x80 or above would pass the control
        // character test below.
        const auto c = static_cast<unsigned char>(text[at]);
        // Cut only where a character starts: the bytes that go on one are 10xxxxxx.
        if (shown.size() >= limit && (c & 0xC0) != 0x80) {
            // The limit is tested against the escaped text before a character is added, so one
            // begun below the limit is finished. With a limit of 3, "ab", a newline and "cd" give
            // "ab\x0a...".
            shown += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F)
            shown += fmt::format("\\x{:02x}", c);
        else if (c == '"' || c == '\\')
            shown += std::string("\\") + char(c);
        else
            shown += char(c);
    }
    return redact::text(shown);
}

namespace {

// What the service answered a failed attempt, as the error of the spent call shows it.
std::string answerOf(const http::Client& client, ServiceError& error)
{
    const std::string& message = error.message();
    const auto status = fmt::format("HTTP {}", int(client.reply.status));
    return message.empty() ? status : status + ": " + shownText(message);
}

} // namespace

// Returns for a success and for statuses left to the caller, so a normal return does not mean that
// the request succeeded. Throws HttpError for a refusal, RequestError when the attempts are spent,
// and whatever the stop check throws.
RestReply restCall(const RestRequest& request)
{
    if (cloudReadOnly() && request.method() != "GET")
        QV_THROW(std::runtime_error(
            fmt::format("{} {} : Read only account connection mode", request.method(), request.resource())));

    http::Client client;
    client.setMaxBodyInMemory(MAX_JSON_REPLY_BYTES);
    copyHeaders(request.headers(), client.request);
    RestReply result;
    const auto backoff = makeRetryDelay();
    std::uint64_t remaining = std::min(request.attempts(), threadAttemptLimit);
    const std::function<void()> stop = threadStopCheck;
    std::uint32_t renewals = 0;
    std::string lastAnswer;

    for (;;) {
        // Outside the try block, so that an exception from the check ends the call instead of
        // counting as a failed attempt. The second run of the check catches a stop that was asked
        // for during the wait.
        if (stop) {
            backoff->waitChecked(stop);
            stop();
        } else {
            backoff->wait();
        }
        Outcome outcome = Outcome::Failed;
        try {
            // Set again on each attempt, so that a changed endpoint or a renewed session takes
            // effect. A failure to sign falls to the handler below and is retried like a transport
            // failure.
            client.request.uri = getEndpoint() + request.resource();
            client.request.method = request.method();
            signRequest(client.request, request);
            // Only null means no body; an empty object is still sent.
            if (!request.body().is_null()) {
                client.request.insertOrUpdateHeader(
                    http::header("Content-Type", "application/json; charset=utf-8"));
                client.request.body = jsonBodyText(request.body());
            }
            client.execute();
            ServiceError error(client.reply);
            outcome = actOnStatus(client, error, result, request.method(), renewals < MAX_SESSION_RENEWALS);
            if (outcome == Outcome::Failed)
                lastAnswer = answerOf(client, error);
        } catch (const http::HttpError&) {
            // A refusal is final and must not reach the retrying handler that follows.
            throw;
        } catch (const std::exception& e) {
            QV_TRACE("REST {} {} error: {}", request.method(), redact::text(request.resource()),
                     redact::text(e.what()));
            lastAnswer = shownText(e.what());
            // Counts the current failure too: an unlimited call is cut to 10 here and to 9 below,
            // leaving at most nine more failures.
            remaining = std::min<std::uint64_t>(remaining, 10);
        }
        if (outcome == Outcome::Return) {
            fillReply(client, result);
            return result;
        }
        if (outcome == Outcome::Again) {
            // Renewals are counted apart from attempts. The first three 401 replies renew the
            // session; from the fourth on, each one spends an attempt.
            ++renewals;
            continue;
        }
        if (batchMode())
            remaining = std::min(remaining, BATCH_ATTEMPTS);
        // Tested before checkMaintenance, so that a call with no attempts left fails without a
        // possible maintenance wait.
        if (--remaining == 0)
            QV_THROW(RequestError(lastAnswer));
        checkMaintenance();
        // Leaves exactly one more failure, so a call with two or more attempts ends at its second
        // failed one.
        if (sdkMode())
            remaining = 1;
    }
}

std::uint64_t repliesReadOnThisThread()
{
    return threadRepliesRead;
}

// The three shorthands drop the status: a 404 and a success without a JSON body both give null.
// Callers that must tell them apart use restCall.
nlohmann::json restGet(const std::string& resource)
{
    return restCall(RestRequest().method("GET").resource(resource)).json;
}

nlohmann::json restPost(const std::string& resource, const nlohmann::json& body)
{
    return restCall(RestRequest().method("POST").resource(resource).body(body)).json;
}

nlohmann::json restPut(const std::string& resource, const nlohmann::json& body)
{
    return restCall(RestRequest().method("PUT").resource(resource).body(body)).json;
}

} // namespace qv::rest
