// The polling watcher over one large folder: for folders of 50,000, 100,000 and 200,000 files (or
// the largest count given as the first argument, halved twice), the time of the first look
// (addWatch) and how long a rename takes to come back as one Moved, which is a pass's wait plus
// its look and comparison. Doubling the folder should about double the look, not square it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

#include "daemon/FileWatcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class MoveWaiter : public qv::FileWatchListener {
public:
    void handleFileAction(qv::WatchID, const std::string&, const std::string& filename, qv::FileAction action,
                          std::string) override
    {
        std::lock_guard guard(m_lock);
        if (action == qv::FileAction::Moved && filename == m_wanted)
            m_seen = true;
        m_changed.notify_all();
    }
    void handleOverflow() override {}
    void handleWatchLost(const std::string&) override {}

    void expect(const std::string& filename)
    {
        std::lock_guard guard(m_lock);
        m_wanted = filename;
        m_seen = false;
    }

    bool wait()
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::minutes(5), [&] { return m_seen; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_wanted;
    bool m_seen = false;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(const fs::path& root, long count)
{
    const auto folder = root / std::to_string(count);
    fs::create_directories(folder);
    for (long i = 0; i < count; ++i)
        std::ofstream(folder / ("file-" + std::to_string(i)));
    MoveWaiter listener;
    qv::FileWatcher watcher(qv::FileWatcher::Backend::Polling);
    auto start = Clock::now();
    if (watcher.addWatch(folder.string(), &listener) < 0) {
        std::printf("addWatch refused: %s\n", watcher.lastError().c_str());
        return;
    }
    const double look = secondsSince(start);
    watcher.watch();
    listener.expect("renamed");
    start = Clock::now();
    fs::rename(folder / "file-0", folder / "renamed");
    const bool seen = listener.wait();
    std::printf("%8ld files: first look %.3f s, rename reported %s after %.3f s\n", count, look,
                seen ? "once" : "never", secondsSince(start));
}

} // namespace

int main(int argc, char** argv)
{
    const long largest = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto root = fs::temp_directory_path() / ("qv-bench-polling-" + std::to_string(::getpid()));
    for (const long count : {largest / 4, largest / 2, largest})
        measure(root, count);
    fs::remove_all(root);
    return 0;
}
