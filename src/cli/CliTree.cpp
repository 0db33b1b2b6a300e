/*
 * Carries out the commands that change the cloud tree, and picks the direction of a copy. Most of
 * the work runs inside runTreeCommand, which signs in first and turns exceptions into a printed
 * message and exit code 1. Bodies normalise their paths in place in args, so tests for the cloud
 * prefix have to come before that. Removing and renaming follow one path: find the object, change
 * it in memory, then send the changed metadata to the service.
 */
#include "cli/CliTree.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "cli/CliListing.h"
#include "cli/CliRuntime.h"
#include "cli/CliTransfer.h"
#include "core/QFSObjectSource.h"
#include "core/QvRestClientAccount.h"
#include "core/QvRestClientCommon.h"
#include "core/SettingsManager.h"
#include "utils/Error.h"

namespace qv::cli {

namespace {

// Runs one tree command: start-up, then the body (which may give an exit code); a failure is
// logged and printed.
template <typename Body> int runTreeCommand(Body&& body)
{
    try {
        // No message is printed here, as simpleInit has already reported a refused start.
        if (!simpleInit(true))
            return 1;
        // The body's return type is checked at compile time: one that returns nothing, as in
        // mkdir, rm and ren, counts as done once it ends without throwing, while the one in cp
        // supplies its own code.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return 0;
        } else {
            return body();
        }
    } catch (const std::exception& e) {
        QV_ERROR("{}", e.what());
        println("{}", rest::describeError(e));
        return 1;
    }
}

// Trash wins when both flags are set; with neither, the object is marked LOCAL_DELETED.
QFSObject::State removalState(const CliArgs& args)
{
    if (args.trash)
        return QFSObject::TRASH;
    return args.purge ? QFSObject::LOCAL_DELETED_PURGED : QFSObject::LOCAL_DELETED;
}

// A rename never moves the object: a new name with a folder part is refused, not cut to its end.
std::string newObjectName(const std::string& target)
{
    // "b.txt" equals its own file name and passes this test, while "docs/b.txt" yields "b.txt",
    // differs from the target and is refused.
    const std::string name = QFSObject::Path(target).filename().string();
    if (name != target || !rest::isSafeObjectName(name))
        QV_THROW(std::runtime_error("Invalid new name '" + target + "'"));
    return name;
}

} // namespace

int mkdir(CliArgs& args)
{
    return runTreeCommand([&] {
        if (!isCloudPath(args.sourcePath))
            QV_THROW(std::runtime_error("Local directory creation is not implemented"));
        normalizePath(args.sourcePath);
        if (!svc<QFSObjectSource>()->createDirectoryAndParents(args.sourcePath, true, {}))
            QV_THROW(std::runtime_error("Cannot create the cloud folder " + args.sourcePath));
    });
}

int rm(CliArgs& args)
{
    return runTreeCommand([&] {
        normalizePath(args.sourcePath);
        auto object = findCloudObject(args.sourcePath, SelectionTypes::PREFER_FILE);
        object.setState(removalState(args));
        rest::putFileMetadataState(object);
    });
}

int ren(CliArgs& args)
{
    return runTreeCommand([&] {
        if (!isCloudPath(args.sourcePath))
            QV_THROW(std::runtime_error("Local rename is not implemented yet"));
        normalizePath(args.sourcePath);
        auto object = findCloudObject(args.sourcePath, SelectionTypes::PREFER_FILE);
        // Only the last part changes: "/docs/a.txt" with the new name "b.txt" becomes
        // "/docs/b.txt". The name is checked before any request to rename is sent.
        object.setTrunkPath(object.getTrunkPath().parent_path() / newObjectName(args.targetPath));
        rest::putFileMetadataName(object);
    });
}

int cp(CliArgs& args)
{
    if (svc<SettingsManager>()->getBool(KEY_VERBOSE_MODE, false))
        enableBatchPrint();
    // Both places are needed: a missing target must not mean the current folder.
    if (args.sourcePath.empty() || args.targetPath.empty()) {
        println("Usage: {} cli cp [options] <source_path> <target_path>",
                svc<SettingsManager>()->getApplicationName());
        return 1;
    }
    // Both answers are taken now because normalizePath strips the prefix they depend on.
    const bool fromCloud = isCloudPath(args.sourcePath);
    const bool toCloud = isCloudPath(args.targetPath);
    if (!fromCloud && !toCloud) {
        println("Local to local copy is not implemented yet");
        return 1;
    }
    // Stays outside runTreeCommand because upload reports its own failures; only the start-up and
    // the path checks need handling here.
    if (!fromCloud) {
        if (!simpleInit(true))
            return 1;
        try {
            normalizePath(args.sourcePath);
            normalizePath(args.targetPath);
        } catch (const std::exception& e) {
            println("{}", rest::describeError(e));
            return 1;
        }
        return upload(args.sourcePath, args.targetPath);
    }
    return runTreeCommand([&] {
        normalizePath(args.sourcePath);
        if (!toCloud)
            return download(args);
        normalizePath(args.targetPath);
        // The copy call below receives just two paths, so a requested version or point in time
        // would be lost; it is refused instead.
        if (args.version != 0 || !args.pointInTime.empty())
            QV_THROW(std::runtime_error("Cloud to cloud copy is allowed only for actual files"));
        svc<QFSObjectSource>()->copy(args.sourcePath, args.targetPath);
        return 0;
    });
}

} // namespace qv::cli
