// The base of every route handler of the local REST API: one request life cycle (authorisation,
// the route's work, failures turned into JSON error replies), request helpers, and the handler's
// access to the UI events queue. One object per request, run on a listener thread; handlers of
// deferred routes outlive the request through shared ownership.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/Message.h"

namespace qv::http {

// Thrown by route code to end a request with a status and {"errorMessage": message}.
class JSONFailure {
public:
    JSONFailure(std::string message, reply::status_type status);
    ~JSONFailure();

    const std::string& message() const { return m_message; }
    reply::status_type status() const { return m_status; }

private:
    std::string m_message;
    reply::status_type m_status;
};

class BaseHandler {
public:
    BaseHandler();
    BaseHandler(const BaseHandler&) = delete;
    BaseHandler& operator=(const BaseHandler&) = delete;
    virtual ~BaseHandler();

    // Authorisation check, then onHandle; failures become JSON error replies.
    void handleRequest(request& req, reply& rep);
    virtual void onHandle();

    // With WebUIUseAuthorization on, the Authorization header must hold the session GUID.
    void checkAuth();
    void checkLoggedIn();
    void checkJsonConentType();
    // The first header of that name (any case), empty when missing.
    std::string getRequestHeader(const std::string& name) const;
    void writeJSONFailure(const JSONFailure& failure);
    // Reserves the id under which this request's outcome will be queued and answers 202.
    void reserveEventAndWrite202Accept();
    // The reserved id stays private to the daemon; clients find outcomes by their sourceType.
    void writeEventId();
    void pushCurrentEvent(const nlohmann::json& event);

    static void pushEvent(std::uint64_t id, const nlohmann::json& event);
    static std::uint64_t nextEventId();
    static std::recursive_mutex& eventMutex();
    static void initEventsQueue();

protected:
    request& getRequest() const { return *m_request; }
    reply& getReply() const { return *m_reply; }
    std::uint64_t eventId() const { return m_eventId; }

private:
    std::uint64_t m_eventId = 0;
    request* m_request = nullptr;
    reply* m_reply = nullptr;
};

} // namespace qv::http
