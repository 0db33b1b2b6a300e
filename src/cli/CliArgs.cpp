/*
 * Turns the words after "cli" into the fields of the record. The command word picks a branch;
 * where a command has options, the branch scans them first and then takes paths or other arguments
 * from the index where the scan stopped. Commands without a branch get only their command word
 * recorded.
 */
#include "cli/CliArgs.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include <boost/filesystem/path.hpp>

#include "core/SettingsManager.h"
#include "utils/Options.h"

namespace qv {

namespace {

// The words of a command's sub-parse: the command word plays the program name.
struct CommandWords {
    // Includes the command word itself, so the last valid index is count - 1.
    int count;
    const char* const* words;

    // The word `index` places after the command word, or null past the end.
    const char* at(int index) const { return index < count ? words[index] : nullptr; }
};

// A missing word gives an empty string rather than an error, so the command itself has to deal
// with an absent path.
std::string checkedOrEmpty(const char* name, const char* text)
{
    return text ? CliArgs::checkedPath(name, text) : std::string();
}

} // namespace

std::string CliArgs::checkedPath(const char* name, const char* text)
{
    // The conversion to a path and back is the whole check; whether the path exists is not looked
    // at.
    try {
        return boost::filesystem::path(text).string();
    } catch (const std::exception&) {
        println("Invalid path in parameter '{}'", name);
        std::exit(1);
    }
}

void CliArgs::parse(int count, const char* const* words)
{
    // Set before the early return below, so the whole command line is recorded even when it holds
    // no cli command.
    argv = words;
    argc = count;
    int cli = 1;
    while (cli < count && std::strcmp(words[cli], "cli") != 0)
        ++cli;
    // Covers both a line without "cli", where cli has reached count, and one that ends with it.
    if (cli + 1 >= count)
        return;
    command = words[cli + 1];
    // For "app cli cp -r a b" count is 6 and cli is 1, so the tail has 4 words: cp, -r, a, b. The
    // scan then stops at index 2, which makes "a" the source and "b" the target.
    const CommandWords tail{count - cli - 1, words + cli + 1};
    // Scans the command's options and returns the index of the first word left.
    const auto options = [&](const char* optionString, const std::function<void(char, const char*)>& set) {
        return getopt(tail.count, tail.words, optionString, set, 1);
    };

    if (command == "ls") {
        const int next = options("vaAt:rd", [this](char option, const char* value) {
            switch (option) {
            case 'v':
                includeVersions = true;
                break;
            case 'a':
                includeArchives = true;
                break;
            case 'A':
                includeVersions = includeArchives = true;
                break;
            case 't':
                pointInTime = value;
                break;
            case 'r':
                recursive = true;
                break;
            case 'd':
                dump = true;
                break;
            }
        });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "cp") {
        const int next = options("rt:v:p", [this](char option, const char* value) {
            switch (option) {
            case 'r':
                recursive = true;
                break;
            case 't':
                pointInTime = value;
                break;
            case 'v':
                // atoi gives 0 for text that is not a number, the same as the field's default.
                version = std::atoi(value);
                break;
            case 'p':
                progress = true;
                break;
            }
        });
        sourcePath = checkedOrEmpty("sourcePath", tail.at(next));
        targetPath = checkedOrEmpty("targetPath", tail.at(next + 1));
    } else if (command == "ren") {
        // This command takes no options, so its arguments sit at fixed places right after the
        // command word.
        sourcePath = checkedOrEmpty("sourcePath", tail.at(1));
        targetPath = checkedOrEmpty("targetPath", tail.at(2));
    } else if (command == "rm") {
        // The two options set separate flags, so both can be true at once.
        const int next =
            options("pt", [this](char option, const char*) { (option == 'p' ? purge : trash) = true; });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "stat") {
        const int next = options("t:v", [this](char option, const char* value) {
            if (option == 't')
                pointInTime = value;
            else
                includeVersions = true;
        });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "du") {
        const int next = options("s", [this](char, const char*) { summarize = true; });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "mkdir") {
        const int next = options("f", [this](char, const char*) { force = true; });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "share") {
        const int next = options("p:", [this](char, const char* value) { password = value; });
        sourcePath = checkedOrEmpty("path", tail.at(next));
    } else if (command == "cloudfs") {
        const int next = options("t:", [this](char, const char* value) { token = value; });
        // The link is not a file path, so it skips checkedPath and is kept as typed, "-" included.
        if (const char* link = tail.at(next))
            sourcePath = link;
        targetPath = checkedOrEmpty("path", tail.at(next + 1));
    } else if (command == "encpwd") {
        if (const char* word = tail.at(1))
            password = word;
    } else if (command == "hash") {
        if (const char* word = tail.at(1))
            hashName = word;
    }
}

} // namespace qv
