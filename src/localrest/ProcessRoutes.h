// The routes that act on the daemon process and the user's web session: DELETE /rest/process[/x]
// ends the daemon a moment after the reply (with an exit code or a named signal), GET
// /rest/autologin returns the signed token that opens the web site signed in. Per-request
// handlers on listener threads; the exit itself runs on a detached thread.
#pragma once

#include <optional>
#include <string>

#include "core/Setting.h"
#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv {
// Lets DELETE /rest/process raise the crash signals (for tests of the crash reports).
extern Setting confWebUIAllowCrashTriggers;
} // namespace qv

namespace qv::http {

// What DELETE /rest/process/{x} does with its segment.
struct ProcessEnd {
    int exitCode = 0;
    // 0: end with the code; THROW_TRIGGER: an uncaught exception; else the signal to raise.
    int signal = 0;
    bool crash = false;
};

inline constexpr int THROW_TRIGGER = 32;

// Names match exactly (upper case); any other text is read as a whole decimal exit code, else 0.
ProcessEnd parseProcessEnd(const std::string& segment);

class DeleteProcess : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class GetAutologin : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

} // namespace qv::http
