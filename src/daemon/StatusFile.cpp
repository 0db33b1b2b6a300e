/*
 * Records sign-in and registration outcomes in a small text file. Two event slots shape the
 * message and pass it to the writer, which drops unrelated events, replaces the old content and
 * reads the result back for the log.
 */
#include "daemon/StatusFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/signals2.hpp>

#include "core/DaemonSettings.h"
#include "core/Log.h"
#include "core/Signals.h"
#include "utils/FileUtil.h"

namespace qv {

namespace {

std::string statusWord(const std::string& event)
{
    if (event == "register")
        return "register";
    if (event == "authenticate" || event == "login")
        return "login";
    return {};
}

} // namespace

void writeStatusFile(const std::string& result, const std::string& event, const std::string& message)
{
    // Checked before opening, since opening truncates the file and an unrelated event would erase
    // the last outcome.
    const auto word = statusWord(event);
    if (word.empty())
        return;
    const auto path = confStatusFile.get();
    {
        std::ofstream out(path, std::ios::trunc);
        if (!out) {
            QV_ERROR("Unable to open file \"{}\". {}", path, std::strerror(errno));
            return;
        }
        out << word << (result == "success" ? " successful" : " failed") << "\n" << message << "\n";
    }
    // The stream's scope has ended, so its buffered text is flushed before this read.
    const auto written = util::fileToString(path);
    if (!written) {
        QV_ERROR("Unable to read status file \"{}\"", path);
        return;
    }
    QV_INFO("Written status file '{}'", boost::replace_all_copy(*written, "\n", "\\n"));
}

void connectStatusFile()
{
    if (confStatusFile.get().empty())
        return;
    lifecycleEventSuccess.connect([](const std::string& event, const std::string& message) {
        // The extra newline leaves an empty line where an error has its code.
        writeStatusFile("success", event, message + "\n");
    });
    lifecycleEventError.connect(
        [](const std::string& event, const std::string& message, const std::string& code) {
            writeStatusFile("error", event, message + "\n" + code);
        });
}

} // namespace qv
