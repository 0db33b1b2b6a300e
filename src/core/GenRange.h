// A lazy range fed in batches by a generator. The generator remembers where it stopped, gives the
// sink its next batch on each call and nothing once it is exhausted. Not thread-safe; one
// iteration at a time per range.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <boost/iterator/iterator_facade.hpp>

namespace qv {

template <typename T>
class GenRange {
public:
    using Sink = std::function<void(const T&)>;
    using Generator = std::function<void(const Sink&)>;

    class Iterator : public boost::iterator_facade<Iterator, const T, boost::forward_traversal_tag> {
    public:
        Iterator() = default;
        explicit Iterator(Generator generator) : m_generator(std::move(generator)) { fill(); }

    private:
        friend class boost::iterator_core_access;

        void fill()
        {
            m_buffer.clear();
            m_position.reset();
            if (m_generator)
                m_generator([this](const T& item) { m_buffer.push_back(item); });
            if (!m_buffer.empty())
                m_position = 0;
        }

        void increment()
        {
            if (!m_position)
                return;
            if (++*m_position < m_buffer.size())
                return;
            fill();
        }

        bool equal(const Iterator& other) const { return m_position == other.m_position; }
        const T& dereference() const { return m_buffer[*m_position]; }

        std::vector<T> m_buffer;
        std::optional<std::size_t> m_position;
        Generator m_generator;
    };

    GenRange() = default;
    explicit GenRange(Generator generator) : m_generator(std::move(generator)) {}

    Iterator begin() const { return m_generator ? Iterator(m_generator) : Iterator(); }
    Iterator end() const { return Iterator(); }

private:
    Generator m_generator;
};

} // namespace qv
