// One named configuration value: key, default, help text and constraints. A setting keeps no
// value of its own; each read asks svc<SettingsManager>() for the current text of its key. Every
// setting enters a process-wide registry (ordered by key, case-blind) that the help text and the
// settings listing walk. Readers may be called from any thread; they take the settings service's
// values lock and never block for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/logic/tribool.hpp>

namespace qv {

template <typename T> class eval;

// A text computed on demand: a literal, a copied text or a function called at every evaluation.
template <> class eval<std::string const&> {
public:
    using Function = std::function<std::string()>;

    eval(const char* literal) : m_text(literal) {}
    eval(std::string text) : m_text(std::move(text)) {}
    eval(Function function) : m_function(std::move(function)), m_isFunction(true) {}

    std::string operator*() const
    {
        if (!m_isFunction)
            return m_text;
        return m_function ? m_function() : std::string();
    }

private:
    std::string m_text;
    Function m_function;
    bool m_isFunction = false;
};

class Setting {
public:
    // Ordered list of allowed values, built as Enum("A").OR("B").OR("C").
    class Enum {
    public:
        explicit Enum(std::string first) { m_values.push_back(std::move(first)); }
        Enum& OR(std::string value)
        {
            m_values.push_back(std::move(value));
            return *this;
        }
        const std::vector<std::string>& values() const { return m_values; }

    private:
        std::vector<std::string> m_values;
    };

    // A text or boolean setting.
    Setting(std::string key, eval<std::string const&> defaultValue, std::string description);
    // An integer setting; an absent default is the empty text.
    Setting(std::string key, std::optional<int> defaultValue, std::string description,
            std::optional<int> minimum, std::optional<int> maximum);
    // A setting whose allowed values are listed in the help text (never enforced).
    Setting(std::string key, eval<std::string const&> defaultValue, std::string description,
            Enum allowedValues);
    // A list setting split at any of the separator characters.
    Setting(std::string key, eval<std::string const&> defaultValue, std::string description,
            std::string separator);
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    ~Setting();

    std::string get() const;
    int getInt() const;
    bool getBool() const;
    boost::logic::tribool getTriBool() const;
    bool isTrue() const;
    bool isFalse() const;
    std::vector<std::string> getList() const;

    // The evaluated default (a lazy default is computed now).
    std::string getDefault() const { return *defaultValue; }
    // The help line of this setting, without the trailing line feed.
    std::string helpLine() const;
    // Forget the boolean that getBool() remembered, and the value last warned about.
    void dropCachedValue() const;

    // Every living setting in registry order (keys compared case-blind).
    static std::vector<const Setting*> all();
    // The registered setting whose key equals the given one exactly, or null.
    static const Setting* findExact(const std::string& key);

    const std::string key;
    const eval<std::string const&> defaultValue;
    const std::string description;
    const std::optional<int> minimum;
    const std::optional<int> maximum;
    const std::optional<Enum> allowedValues;
    const std::optional<std::string> separator;

private:
    static constexpr std::int8_t NoCache = -1;
    mutable std::atomic<std::int8_t> cachedValue{NoCache};
    mutable std::mutex warnedMutex;
    mutable std::optional<std::string> warnedValue;

    void registerSelf();
    bool inRange(int value) const;
    // A WARNING line that a set value gave way to the default: once until the value changes.
    void warnFallback(const std::string& value, bool unreadable) const;
    int defaultAsInt() const;
};

} // namespace qv
