// The small files the working daemon keeps across runs: the halted marker that reveals an unclean
// stop, the version files, the cleaning of its own leftovers in the temporary folder and the NAS
// edition's start options. Called during start-up on the main thread (the marker's removal on the
// shutting-down thread); every function blocks on small file I/O and never throws.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace qv {

// The NAS edition: the `EnvTag` setting names it.
bool isNasEdition();

// True when VarDir/"halted" existed (the previous run did not stop in order); else creates it.
bool checkAndCreateHaltedMarker();
void removeHaltedMarker();
boost::filesystem::path haltedMarkerFile();

// Takes the lock VarDir/<application name>".lock" for the rest of the process: the working daemon
// and `cli scan` both run the job services on the database in that folder, and never at once.
// False when another process holds it (or the lock file cannot be opened).
bool holdVarFolderLock();

// VarDir/"lastversion" (and the NAS edition's version file in the settings folder).
void writeVersionFile(const std::string& version);

// Removes the daemon's own leftovers from the temporary folder: the part buffers and log archives
// ("*.ucache"), the download caches ("obj*.dcache1", "obj*.dcache2") and the compressed streams of
// uploads ("<pid>-<n>.upz"); nothing else, the folder may be shared. Every name that carries a
// process id ("<pid>-<n>.upz", "<pid>-<n>.ucache", "obj<id>.<pid>.<n>.dcache1") goes only once that
// process is gone: another daemon, or a `cli cp`, may be working on the same folder.
void cleanTemporaryFolder(const boost::filesystem::path& folder);

// The NAS start options: the word "-r" becomes "-l", so that the next start runs a supervisor
// instead of registering again. Returns the text unchanged when it has no such word.
std::string replaceRegisterOption(const std::string& options);
void rewriteNasStartOptions(const boost::filesystem::path& file);

} // namespace qv
