// CommitHold: one upload's commit under way, from its first request that may commit the file in the
// cloud until the mirror records the outcome. An orderly end of the process waits for the commits
// under way (awaitCommits, bounded) before it ends, so that the next start neither commits a file
// once more nor loses track of one the cloud holds; once that wait has begun, no commit begins:
// a hold taken then is refused and its upload keeps what it has for the next run. Any thread;
// only awaitCommits blocks.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv {

class CommitHold {
public:
    CommitHold();
    CommitHold(const CommitHold&) = delete;
    CommitHold& operator=(const CommitHold&) = delete;
    ~CommitHold();

    // False when the process end had begun: the commit must not be sent.
    bool held() const { return m_held; }

    // The process ends: no commit begins from now on, and those under way are waited for, at most
    // `limit`. How many were still under way when the wait ended.
    static std::size_t awaitCommits(std::chrono::milliseconds limit);

private:
    bool m_held = false;
};

} // namespace qv
