/*
 * Walks argv letter by letter: getopt builds one scanner per call, and run repeats next until it
 * returns false, then returns m_index. The position is a pair, the index of the current word and a
 * pointer into it that is null between words, so grouped letters such as -ab are taken by
 * successive calls. Callbacks run during the scan, so options ahead of a bad one have already been
 * delivered when it stops.
 */
#include "utils/Options.h"

#include <cstring>
#include <iostream>

namespace qv {

namespace {

class OptionScanner {
public:
    OptionScanner(int argc, const char* const* argv, const char* optionString, bool printErrors,
                  std::ostream& out)
        : m_argc(argc), m_argv(argv), m_options(optionString ? optionString : ""),
          m_printErrors(printErrors && m_options[0] != ':'), m_out(out)
    {
    }

    int run(const OptionCallback& callback)
    {
        while (next(callback)) {
        }
        return m_index;
    }

private:
    // Handles one option letter; false when the scan is over.
    bool next(const OptionCallback& callback)
    {
        if (!m_word) {
            if (m_index >= m_argc || !m_argv[m_index] || m_argv[m_index][0] != '-')
                return false;
            const char* word = m_argv[m_index];
            if (std::strcmp(word, "-") == 0)
                return false;
            if (word[1] == '-') {
                ++m_index;
                return false;
            }
            m_word = word + 1;
        }
        const char c = *m_word++;
        // A colon marks values in the option string, so it can never match as an option letter.
        const char* spec = c == ':' ? nullptr : std::strchr(m_options, c);
        const bool last = *m_word == '\0';
        if (!spec || c == '\0') {
            if (c == '-')
                return false;
            // The index passes the word only if the bad letter ends it: with "a" known and x
            // unknown, -ax returns 2 but -xa returns 1.
            if (last)
                ++m_index;
            report("illegal option", c);
            return false;
        }
        if (spec[1] != ':') {
            if (last) {
                ++m_index;
                m_word = nullptr;
            }
            callback(c, nullptr);
            return true;
        }
        // The value is the rest of the word or, if nothing is left, the whole next word, even one
        // starting with a dash. With "o:", both -ofile and -o file deliver "file".
        const char* value = m_word;
        m_word = nullptr;
        ++m_index;
        if (last) {
            if (m_index >= m_argc) {
                report("option requires an argument", c);
                return false;
            }
            value = m_argv[m_index++];
        }
        callback(c, value);
        return true;
    }

    void report(const char* message, char c)
    {
        if (m_printErrors)
            m_out << message << " -- " << c << '\n' << std::flush;
    }

    int m_argc;
    const char* const* m_argv;
    // Must stay declared before m_printErrors, whose initialiser reads its first character.
    const char* m_options;
    bool m_printErrors;
    std::ostream& m_out;
    int m_index = 1;
    const char* m_word = nullptr;
};

} // namespace

int getopt(int argc, const char* const* argv, const char* optionString, const OptionCallback& callback,
           int printErrors, std::ostream& out)
{
    return OptionScanner(argc, argv, optionString, printErrors != 0, out).run(callback);
}

int getopt(int argc, const char* const* argv, const char* optionString, const OptionCallback& callback,
           int printErrors)
{
    return getopt(argc, argv, optionString, callback, printErrors, std::cout);
}

int getopt(int argc, char** argv, const char* optionString, const OptionCallback& callback, int printErrors)
{
    return getopt(argc, const_cast<const char* const*>(argv), optionString, callback, printErrors, std::cout);
}

} // namespace qv
