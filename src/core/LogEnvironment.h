// What the file logger reads from the rest of the process: settings, names and the redaction of
// secrets. Callable from any thread; nothing here blocks.
#pragma once

#include <string>

namespace qv::logs::env {

// The `NetLog` setting's value.
std::string netLogMode();
// The short form of the compiler's function text printed in long log lines.
std::string shortFunctionName(const char* prettyFunction);
std::string applicationName();
// The extended version text of the "Starting" line.
std::string versionExt();
// The `GitPackage` setting's value; empty when unset.
std::string gitPackage();
// The message with every secret masked, so that no credential reaches a log file.
std::string redact(const std::string& message);
// The same for an HTTP conversation: a header that carries a credential loses its whole value
// (an "Authorization" value has blanks in it), the rest is masked as in any message.
std::string redactNetLog(const std::string& message);

} // namespace qv::logs::env
