// The working daemon's sign-in before its main loop: the password or token channel, the clear
// password turned into its hashed forms, the optional registration of a new account, the calls
// until the service answers, and the wait for new credentials while there are none (or they were
// refused). Its progress reaches the desktop application and the status file as lifecycle events.
// Runs on the main thread and blocks until signed in; may end the process with exit code 10.
#pragma once

#include <chrono>
#include <functional>

#include <boost/filesystem/path.hpp>

namespace qv {

// Returns when signed in.
void tryAuth(bool registerUser);

// Without a local time-zone file, the user's time-zone shift comes from the account.
void adjustTimeZone(const boost::filesystem::path& localTimeFile = "/etc/localtime");

// The long pauses of the sign-in (refused registration, blocked account, the wait for
// credentials); tests shorten them. Returns the previous function.
using SignInSleep = std::function<void(std::chrono::seconds)>;
SignInSleep setSignInSleep(SignInSleep sleep);

} // namespace qv
