// Reads the summary that `strace -c` writes: the number of calls of each system call, over every
// traced thread. Shared by the file-manager suite and the file-manager benchmark.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

inline std::map<std::string, long> systemCallsIn(const std::string& summary)
{
    std::map<std::string, long> calls;
    std::istringstream text(summary);
    // "% time  seconds  usecs/call  calls  errors  syscall"; the errors column may be empty.
    for (std::string line; std::getline(text, line);) {
        std::istringstream columns(line);
        std::vector<std::string> words;
        for (std::string word; columns >> word;)
            words.push_back(word);
        if (words.size() < 5 || words.front().find_first_not_of("0123456789.") != std::string::npos ||
            words[3].find_first_not_of("0123456789") != std::string::npos || words.back() == "total")
            continue;
        calls[words.back()] += std::stol(words[3]);
    }
    return calls;
}

} // namespace qv::test
