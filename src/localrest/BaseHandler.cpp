/*
 * Runs one request from check to reply: handleRequest lends the request and reply to the object,
 * checks authorisation, calls the route's onHandle, and turns what either throws into a JSON
 * error. Routes with a deferred outcome reserve an event id while answering 202, then push the
 * outcome under it to the process-wide UiEventsQueue.
 */
#include "localrest/BaseHandler.h"

#include <boost/exception/exception.hpp>
#include <nlohmann/json.hpp>

#include "localrest/AppStatus.h"
#include "localrest/LocalServerSettings.h"
#include "localrest/UiEventsQueue.h"
#include "utils/TextUtil.h"

namespace qv::http {

JSONFailure::JSONFailure(std::string message, reply::status_type status)
    : m_message(std::move(message)), m_status(status)
{
}

JSONFailure::~JSONFailure() = default;

BaseHandler::BaseHandler() = default;
BaseHandler::~BaseHandler() = default;

void BaseHandler::handleRequest(request& req, reply& rep)
{
    // Both pointers are valid only until this call returns, so work that outlives the request must
    // copy what it needs from them first.
    m_request = &req;
    m_reply = &rep;
    try {
        checkAuth();
        onHandle();
    } catch (const JSONFailure& failure) {
        writeJSONFailure(failure);
    } catch (const std::exception& e) {
        // The text only: a failure thrown with its place in the source also carries the file and
        // function that threw, which the reply does not give away.
        writeJSONFailure(JSONFailure(e.what(), reply::bad_request));
    } catch (const boost::exception&) {
        // Reached only by boost exceptions that do not also derive from std::exception; the others
        // are caught above with their own text.
        writeJSONFailure(JSONFailure("The request failed", reply::bad_request));
    }
    m_request = nullptr;
    m_reply = nullptr;
}

void BaseHandler::onHandle() {}

void BaseHandler::checkAuth()
{
    if (!confWebUIUseAuthorization.getBool())
        return;
    if (iequals(getRequestHeader(headers::AUTHORIZATION), webUISessionGuid))
        return;
    // Added before the throw because writeJSONFailure replaces only status and content, so this
    // header survives into the 401 reply.
    getReply().headers.emplace_back(headers::WWW_AUTHENTICATE, "session GUID");
    getReply().status = reply::unauthorized;
    throw JSONFailure("Missing or invalid header: Authorization", reply::unauthorized);
}

void BaseHandler::checkLoggedIn()
{
    // A plain runtime_error, so handleRequest answers 400 with this text, not 401.
    if (!appStatusIsLoggedIn())
        throw std::runtime_error("User is not logged in");
}

void BaseHandler::checkJsonConentType()
{
    // A substring match, so parameters such as a charset may follow the type.
    if (getRequestHeader(headers::CONTENT_TYPE).find(header_values::CONTENT_TYPE_JSON) == std::string::npos)
        throw JSONFailure("Bad content type", reply::bad_request);
}

std::string BaseHandler::getRequestHeader(const std::string& name) const
{
    for (const auto& h : getRequest().headers)
        if (iequals(h.name, name))
            return h.value;
    return {};
}

void BaseHandler::writeJSONFailure(const JSONFailure& failure)
{
    getReply().status = failure.status();
    getReply().content = to_formatted_string(nlohmann::json{{"errorMessage", failure.message()}});
}

void BaseHandler::reserveEventAndWrite202Accept()
{
    // Kept in the object so that pushCurrentEvent can use it after the request and reply are gone;
    // until then the id is 0.
    m_eventId = nextEventId();
    getReply().status = reply::accepted;
}

void BaseHandler::writeEventId() {}

void BaseHandler::pushCurrentEvent(const nlohmann::json& event)
{
    pushEvent(m_eventId, event);
}

void BaseHandler::pushEvent(std::uint64_t id, const nlohmann::json& event)
{
    UiEventsQueue::instance().push(id, event);
}

std::uint64_t BaseHandler::nextEventId()
{
    return UiEventsQueue::instance().nextId();
}

std::recursive_mutex& BaseHandler::eventMutex()
{
    // The queue's own mutex, for holding across several calls; being recursive, it can be locked
    // again by the thread that holds it.
    return UiEventsQueue::instance().mutex();
}

void BaseHandler::initEventsQueue()
{
    UiEventsQueue::instance().startCleanUp();
}

} // namespace qv::http
