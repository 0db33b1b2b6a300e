/*
 * Brings a command from its settings file to a signed-in state, and turns published values into
 * console text. simpleInit drives the start in a fixed order: settings, temporary folder, log,
 * sign-in, since the later steps read settings that the earlier ones load or store. Function-local
 * statics hold the shared state (start-up answer, message printer, settings check, console mutex).
 * JSON values reach the console through batchPrintText and writeConsole, while messages go through
 * a replaceable printer that ends in writeConsole by default.
 */
#include "cli/CliRuntime.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/signals2.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "core/CoreSettings.h"
#include "core/DaemonSettings.h"
#include "core/LogSettings.h"
#include "core/Logger.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "utils/Error.h"
#include "utils/FileDescriptor.h"
#include "utils/FileUtil.h"
#include "utils/TextUtil.h"
#include "utils/Time.h"

namespace qv {

namespace {

// Remembers a failed start as well as a good one: done says the answer is final, result is that
// answer.
struct StartupState {
    bool done = false;
    bool result = false;
};

StartupState& startupState()
{
    static StartupState state;
    return state;
}

// Console lines may come from the transfer engine's threads: each value is written whole.
std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The flush sits inside the lock, so a value is out before another thread's text can follow it.
void writeConsole(const std::string& text)
{
    std::lock_guard lock(consoleMutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

MessagePrinter& messagePrinter()
{
    static MessagePrinter printer = [](const std::string& text) { writeConsole(text + "\n"); };
    return printer;
}

// Strings come out bare, without JSON quotes or escapes; other values come out as JSON, so 5
// prints as 5 and null as null.
std::string batchValueText(const nlohmann::json& value)
{
    return value.is_string() ? value.get<std::string>() : compactJson(value);
}

// The width of 25 counts the colon: "size" becomes "size:" and 20 spaces before the value. A
// longer label is not cut, and its value then follows the colon directly.
std::string batchLine(const std::string& label, const nlohmann::json& value)
{
    return fmt::format("{:25}{}\n", label + ":", batchValueText(value));
}

void printBatchValue(const nlohmann::json& value)
{
    writeConsole(batchPrintText(value));
}

// False when the credentials are missing; the reason goes to the message printer.
bool credentialsPresent(const ClientInfo& client)
{
    if (client.getUserName().empty()) {
        printMessage("Empty username");
        return false;
    }
    if (client.getPasswordHash().empty()) {
        printMessage("Password is not set");
        return false;
    }
    return true;
}

bool signIn()
{
    auto client = svc<ClientInfo>();
    const bool present = credentialsPresent(*client);
    if (boost::iequals(confAuth.get(), "HMAC"))
        return true; // every request is signed on its own
    if (!present)
        return false;
    const auto result = rest::auth(true, client->getUserName(), client->getPasswordHash(), client->detectHostName());
    if (result.code == 0)
        return true;
    printMessage("Authentication failed");
    return false;
}

// The batch log: the log folder's file when it can be written, else the same name here.
std::string batchLogPath()
{
    auto settings = svc<SettingsManager>();
    const auto logDir = settings->getLogDir(false);
    util::prepareDir(logDir);
    const std::string name = settings->getApplicationName() + ".batchlog";
    const auto inLogDir = (logDir / name).string();
    // Appended to, never emptied: commands may run side by side. Private: it holds paths.
    const util::FileDescriptor probe(::open(inLogDir.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    return probe ? inLogDir : name;
}

SettingsFileCheck& settingsFileCheck()
{
    static SettingsFileCheck check;
    return check;
}

} // namespace

void setSettingsFileCheck(SettingsFileCheck check)
{
    settingsFileCheck() = std::move(check);
}

bool readSettingsFile()
{
    // A settings file not read whole would run the command on the defaults: another account,
    // another service, and a log folder the user never named.
    const auto error = svc<SettingsManager>()->reload();
    // With no check installed the problem stays empty and the reload error is not looked at.
    const auto problem = settingsFileCheck() ? settingsFileCheck()(error) : std::string();
    if (problem.empty())
        return true;
    printMessage(problem);
    return false;
}

// A variable that is set but empty counts as unset, so the search moves on to the next name.
std::string chooseTmpDir()
{
    for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "/tmp";
}

void initBatchLog()
{
    logs::LoggerConfig config(batchLogPath());
    config.level = logs::configuredLevel();
    if (!confNetLog.isFalse())
        prettyPrint() = true;
    // Applied before util::fakeTimeShift is copied into the configuration below.
    logs::applyFakeTimeShift();
    config.console = svc<SettingsManager>()->getBool(KEY_VERBOSE_MODE, false);
    config.maxSize = confMaxLogSize.getInt();
    config.timeShift = util::fakeTimeShift;
    config.rotate = confLogRotate.getBool();
    logs::initDefaultLogger(config);
}

// The reload flag matters only until a start has finished; after that the stored answer returns
// first. A failure to read the settings is stored too, so a later call does not retry. An
// exception on the way leaves done false, and the next call runs the steps again.
bool simpleInit(bool reload)
{
    auto settings = svc<SettingsManager>();
    settings->setRunArg(KEY_BATCH_MODE, "yes");
    auto& state = startupState();
    if (state.done)
        return state.result;
    if (reload && !readSettingsFile()) {
        state.result = false;
        state.done = true;
        return false;
    }
    settings->put(KEY_TMP_DIR, chooseTmpDir());
    initBatchLog();
    QV_INFO("Tmp location: {}", settings->getTmpDir(false));
    QV_INFO("Log location: {}", settings->getLogDir(false));
    QV_INFO("Var location: {}", settings->getVarDir(false));
    state.result = signIn();
    state.done = true;
    return state.result;
}

bool isCloudPath(const std::string& text)
{
    return boost::starts_with(text, CLOUD_PATH_PREFIX);
}

bool isFileUrl(const std::string& text)
{
    return boost::starts_with(text, FILE_URL_PREFIX);
}

void normalizePath(std::string& text)
{
    if (isFileUrl(text))
        text.erase(0, sizeof(FILE_URL_PREFIX) - 1);
    if (isCloudPath(text)) {
        text.erase(0, sizeof(CLOUD_PATH_PREFIX) - 1);
        if (text.empty() || text.front() != '/')
            QV_THROW(std::runtime_error("Relative cloud path does not allowed"));
    }
    if (text.size() >= 2 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
}

// The printer must be callable: printMessage invokes it unchecked, and an empty std::function
// throws std::bad_function_call.
void setMessagePrinter(MessagePrinter printer)
{
    messagePrinter() = std::move(printer);
}

void printMessage(const std::string& text)
{
    messagePrinter()(text);
}

void enableBatchPrint()
{
    if (batchPrint.empty())
        batchPrint.connect(&printBatchValue);
}

// An object gives one labelled line per member, and an empty object gives no text at all. A pair
// such as ["size", 10] gives a single labelled line, while ["a", 1, 2] has three elements and
// falls through to plain JSON.
std::string batchPrintText(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>() + "\n";
    if (value.is_object()) {
        std::string text;
        for (const auto& [key, member] : value.items())
            text += batchLine(key, member);
        return text;
    }
    if (value.is_array() && value.size() == 2 && value[0].is_string())
        return batchLine(value[0].get<std::string>(), value[1]);
    return compactJson(value) + "\n";
}

std::string compactJson(const nlohmann::json& value)
{
    // With the replace handler bad UTF-8 becomes a replacement character; the default handler of
    // dump would throw instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qv
