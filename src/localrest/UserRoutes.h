// The sign-in routes: DELETE /rest/user (sign out and restart), PUT /rest/user (register, then
// sign in), POST /rest/user (sign in with a password) and POST /rest/oauth (sign in through a
// token channel). They never sign in themselves: they hand the credentials to the daemon core
// through the settings (file or run arguments) and request a reload; the core reports the outcome
// as "login" and "authenticate" events. onHandle runs on listener threads, registration and
// password handling on the default worker queue. Credentials and tokens are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class UserDelete : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class UserPost : public BaseHandler, public std::enable_shared_from_this<UserPost> {
public:
    static std::shared_ptr<UserPost> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
    // Worker thread: stores the credentials and asks the core to sign in.
    void defer();

    std::string user;
    std::string pass;
    bool passEncrypted = false;
    bool rememberMe = true;
};

class UserPut : public BaseHandler, public std::enable_shared_from_this<UserPut> {
public:
    static std::shared_ptr<UserPut> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
    // Worker thread: registers the account, then signs in as POST /rest/user does.
    void defer();

private:
    void registerAccount();

    std::string m_user;
    std::string m_pass;
    std::int32_t m_campaign = 0;
    bool m_rememberMe = true;
};

class OauthPost : public BaseHandler, public std::enable_shared_from_this<OauthPost> {
public:
    static std::shared_ptr<OauthPost> newInstance();
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

void contributeUserRequestHandlers(RouteTable& routes);

} // namespace qv::http
