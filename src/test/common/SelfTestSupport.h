// Helpers shared by the self-test cases (src/test/common/*Test.cpp). Called on the runner's thread,
// except ThreadFailures, which worker threads of a case fill.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace qv::selftest {

// The process's command line as the program received it, kept by the runner.
void keepProcessWords(int argc, const char* const* argv);
// Clears the process-wide settings service and fills it again from the words before "cli", so
// that a case sees the run arguments the user gave (the fallback resolver's servers, for example).
void refillSettingsFromProcessWords();

// Marks a registered case whose checks are not in this build yet: a warning in the test log and a
// line on standard output, so that a run shows which cases did not check anything.
void notBuiltYet();

// Collects what escapes the bodies of a case's worker threads: one throwing thread fails its case
// after the join instead of ending the process.
class ThreadFailures {
public:
    // Runs body, keeping the text of anything it throws.
    template <typename Body> void run(Body&& body) noexcept
    {
        try {
            body();
        } catch (const std::exception& e) {
            add(e.what());
        } catch (...) {
            add("unknown exception");
        }
    }

    std::size_t count() const;
    // Every kept text, one per line.
    std::string texts() const;

private:
    void add(std::string text) noexcept;

    std::atomic<std::size_t> m_count{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

} // namespace qv::selftest
