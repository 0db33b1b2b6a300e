// What every `cli` command shares: the one start-up of a command run (batch mode, temporary
// folder, the batch log, credential check and a single sign-in), the rules that tell cloud paths
// from local ones, the message printer and the console printer of `batchPrint`.
// Commands run on the main thread; the console printer may also be called from the transfer
// engine's worker threads and writes each value whole. simpleInit blocks on the sign-in.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv {

inline constexpr char CLOUD_PATH_PREFIX[] = "qvfs://";
inline constexpr char FILE_URL_PREFIX[] = "file://";

// Start-up of a command; true when it may talk to the cloud service. The work is done once per
// process; later calls only set `BatchMode` again and return the first answer.
bool simpleInit(bool reload);

// The daemon installs its check of the settings file here (cli sits below the daemon core): given
// the reload's error, the message that stops a start, or "" when the start may go on. Without one
// every settings file that was read serves.
using SettingsFileCheck = std::function<std::string(const std::string& reloadError)>;
void setSettingsFileCheck(SettingsFileCheck check);

// Reads the settings file again; false, with the reason given to the message printer, when it
// was not read whole.
bool readSettingsFile();

// The first non-empty of $TMP, $TMPDIR and $TEMP, else "/tmp".
std::string chooseTmpDir();

// Starts the process logger on "<application>.batchlog" in the log folder (or in the current
// folder when the log folder is not writable).
void initBatchLog();

bool isCloudPath(const std::string& text);
bool isFileUrl(const std::string& text);
// Drops a "file://" or "qvfs://" prefix and one trailing separator; a cloud path must then be
// absolute, else a runtime error "Relative cloud path does not allowed".
void normalizePath(std::string& text);

// Where start-up and command messages go: standard output unless a command replaces it.
using MessagePrinter = std::function<void(const std::string&)>;
void setMessagePrinter(MessagePrinter printer);
void printMessage(const std::string& text);

// Connects the console printer to `batchPrint` unless something is connected already.
void enableBatchPrint();
// The console lines of one published value, each ended by a line feed.
std::string batchPrintText(const nlohmann::json& value);

// The JSON text that commands print: compact, non-ASCII characters as they are, bad UTF-8
// replaced.
std::string compactJson(const nlohmann::json& value);

} // namespace qv
