// One line of words, split the way a shell would split a simple command line: blanks separate
// words, double quotes keep blanks inside a word, and a backslash escapes a backslash, a quote or
// stands for a newline before "n". Used for the parameter line read from standard input in slave
// mode. Plain value type; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv {

class Args {
public:
    // Never throws for bad text: a bad escape ends the split there and is told by error().
    explicit Args(const std::string& line);
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    virtual ~Args();

    // The words as NUL-terminated buffers, followed by a null pointer (as main's argv).
    const char* const* argv() const { return m_pointers.data(); }
    int size() const { return int(m_words.size()); }
    // Empty, or why the split stopped early.
    const std::string& error() const { return m_error; }

private:
    std::vector<std::unique_ptr<char[]>> m_words;
    std::vector<const char*> m_pointers;
    std::string m_error;
};

} // namespace qv
