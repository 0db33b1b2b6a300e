/*
 * Keeps numbered changes in a bounded queue and answers what came after a given number. The three
 * reporting methods go through Impl::add, which appends at the back and drops from the front;
 * since turns a place into an index and gathers the rest into sets. Numbers have no gaps, so entry
 * i has the number dropped + 1 + i.
 */
#include "localrest/FileStateChanges.h"

#include <charconv>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::db {

namespace {

enum class Kind { path, below, all };

struct Entry {
    std::uint64_t number;
    Kind kind;
    std::string path;
};

std::string newRun()
{
    // The first draw is widened to 64 bits because shifting a 32-bit value by 32 is undefined.
    std::random_device source;
    const std::uint64_t high = source();
    return fmt::format("{:016x}", (high << 32) ^ source());
}

} // namespace

struct FileStateChanges::Impl {
    const std::string run = newRun();
    mutable std::mutex mutex;
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    std::uint64_t last = 0;
    // The number of the newest entry that left the log; every later one is still in it.
    std::uint64_t dropped = 0;

    void add(Kind kind, const std::string& path)
    {
        std::lock_guard lock(mutex);
        entries.push_back({++last, kind, path});
        bytes += entryBytes + path.size();
        // One long path can push out several old entries. The amount taken off must match the
        // amount added, or bytes drifts from the entries held.
        while (entries.size() > maxEntries || bytes > maxBytes) {
            bytes -= entryBytes + entries.front().path.size();
            dropped = entries.front().number;
            entries.pop_front();
        }
    }

    // The number after "<run>.", when the place is one of this run that the log still reaches.
    std::optional<std::uint64_t> numberOf(const std::string& place) const
    {
        if (place.size() <= run.size() + 1 || place.compare(0, run.size(), run) != 0 ||
            place[run.size()] != '.')
            return std::nullopt;
        std::uint64_t number = 0;
        const char* first = place.data() + run.size() + 1;
        const char* end = place.data() + place.size();
        const auto [at, error] = std::from_chars(first, end, number);
        // With dropped 5 and last 9, places 5 to 9 are accepted: 5 has missed nothing, as entry 6
        // is still held, and 9 gives an empty answer.
        if (error != std::errc() || at != end || number < dropped || number > last)
            return std::nullopt;
        return number;
    }
};

FileStateChanges::FileStateChanges() = default;

FileStateChanges::~FileStateChanges() = default;

void FileStateChanges::changed(const std::string& path)
{
    m_impl->add(Kind::path, path);
}

void FileStateChanges::changedBelow(const std::string& folder)
{
    m_impl->add(Kind::below, folder);
}

void FileStateChanges::changedAll()
{
    m_impl->add(Kind::all, {});
}

nlohmann::json FileStateChanges::since(const std::string& place) const
{
    const auto& impl = *m_impl;
    std::set<std::string> paths;
    std::set<std::string> below;
    // Taken before next is built, so that next and the entries read belong to the same moment;
    // numberOf relies on it too.
    std::lock_guard lock(impl.mutex);
    const std::string next = fmt::format("{}.{}", impl.run, impl.last);
    const auto everything = nlohmann::json{{"next", next}, {"all", true}};
    const auto number = impl.numberOf(place);
    if (!number)
        return everything;
    // With dropped 5, place 7 starts at index 2, which is entry 8.
    for (auto entry = impl.entries.begin() + static_cast<std::ptrdiff_t>(*number - impl.dropped);
         entry != impl.entries.end(); ++entry) {
        if (entry->kind == Kind::all)
            return everything;
        (entry->kind == Kind::path ? paths : below).insert(entry->path);
        if (paths.size() + below.size() > maxAnswered)
            return everything;
    }
    return {{"next", next}, {"localPath", paths}, {"below", below}};
}

} // namespace qv::db
