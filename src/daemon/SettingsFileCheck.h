// Whether the settings file can serve a start. A file that exists but was not read whole would
// run the daemon on part of its settings (another device's name, the default endpoints) and the
// next save would cut the file to that part; a settings folder that is missing or no folder means
// a mistyped -c. Both stop the start before it touches other processes or the file. Called on the
// main thread after the settings file was (re)read; never throws.
#pragma once

#include <string>

namespace qv {

// "cannot read <file>: <reason>" when the start must stop, "" when it may go on (also when the
// settings folder exists without a settings file, or the settings folder is "none").
std::string settingsFileProblem(const std::string& reloadError);

} // namespace qv
