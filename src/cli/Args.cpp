/*
 * Splits the line with boost's escaped-list tokenizer, copies each word into a heap buffer of its
 * own, then builds the argv-style pointer table over the finished buffers.
 */
#include "cli/Args.h"

#include <cstring>

#include <boost/tokenizer.hpp>

namespace qv {

Args::Args(const std::string& line)
{
    using Separator = boost::escaped_list_separator<char>;
    boost::tokenizer<Separator> words(line, Separator('\\', ' ', '"'));
    try {
        for (auto it = words.begin(); it != words.end(); ++it) {
            auto buffer = std::make_unique<char[]>(it->size() + 1);
            std::memcpy(buffer.get(), it->c_str(), it->size() + 1);
            m_words.push_back(std::move(buffer));
        }
    } catch (const boost::escaped_list_error& e) {
        // Words split before the bad escape are kept and still reach the pointer table.
        m_error = e.what();
    }
    for (const auto& word : m_words)
        m_pointers.push_back(word.get());
    m_pointers.push_back(nullptr);
}

Args::~Args() = default;

} // namespace qv
