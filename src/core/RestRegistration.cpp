/*
 * Creates an account with one POST to the service and turns the outcome into a RegisterResult.
 * registerUser waits for the service on first use, sends the request and hands the reply to
 * actOnRegistrationStatus, which either fills the result or throws; the catch in registerUser
 * turns a throw into code 1. Code 0 means created and code 2 that the account exists.
 */
#include <stdexcept>

#include "core/ClientInfo.h"
#include "core/Log.h"
#include "core/QvRestClientCommon.h"
#include "core/RestShared.h"
#include "http/Client.h"

namespace qv::rest {

namespace {

void actOnRegistrationStatus(http::Client& client, bool singleAttempt, RegisterResult& result)
{
    const int status = int(client.reply.status);
    if (status >= 200 && status <= 299) {
        result.code = 0;
        return;
    }
    if (status == 401) {
        const auto challenge = client.reply.findHeader("WWW-Authenticate");
        if (!challenge.empty())
            result.errorMessage = challenge.front();
        return;
    }
    // Read before the status checks so that the service's own text survives the throws below:
    // registerUser takes the exception's text only when errorMessage is still empty. A JSON body
    // without errorMessage throws from at() and ends as code 1.
    if (!client.reply.content.empty() && client.reply.isContentType("application/json"))
        result.errorMessage =
            nlohmann::json::parse(client.reply.content).at("errorMessage").get<std::string>();
    if (status == 409) {
        result.code = 2;
        result.errorMessage = "Account already exists";
        return;
    }
    if (status == 403)
        throw std::runtime_error("Forbidden");
    if (status == 400)
        throw std::runtime_error("Bad request");
    if (status >= 500 && singleAttempt)
        throw std::runtime_error(fmt::format("HTTP status: {}", status));
    // Reached only when several attempts were allowed; checkMaintenance then blocks until the
    // service answers again or the SDK deadline passes.
    if (status >= 500)
        checkMaintenance();
}

} // namespace

RegisterResult registerUser(bool singleAttempt, const std::string& userName, const std::string& password,
                            std::int32_t campaignId)
{
    checkMaintenanceBeforeFirstSignIn();
    RegisterResult result;
    http::Client client;
    client.setMaxBodyInMemory(MAX_JSON_REPLY_BYTES);
    client.attempts = singleAttempt ? 1 : 10;
    try {
        const nlohmann::json body{{"email", userName},
                                  {"password", password},
                                  {"sourceAddress", svc<ClientInfo>()->detectLocalIPAddress()},
                                  {"campaignID", campaignId}};
        client.request.method = "POST";
        client.request.uri = getEndpoint() + "/account";
        client.request.insertOrUpdateHeader(
            http::header("Authorization", svc<ClientInfo>()->getProductCode()));
        addDateHeaders(client, getDateIso());
        client.request.body = jsonBodyText(body);
        client.execute();
        actOnRegistrationStatus(client, singleAttempt, result);
    } catch (const std::exception& e) {
        if (result.errorMessage.empty())
            result.errorMessage = e.what();
        // The trace leaves out the request body, which holds the password.
        QV_TRACE("{} {}. {}", client.request.method, client.request.uri, result.errorMessage);
        result.code = 1;
    }
    return result;
}

} // namespace qv::rest
