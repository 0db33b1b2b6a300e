/*
 * Ties a named setting to its default, range and separator, and turns the settings manager's text
 * into typed values. Each constructor enters the object in a process-wide registry, which all and
 * findExact read under its mutex. get and getInt use the default when the text is empty or fails
 * the range or number check, while getList adds the default to what is configured. getBool alone
 * keeps its answer, until dropCachedValue.
 */
#include "core/Setting.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>

#include "core/Log.h"
#include "core/SettingText.h"
#include "core/SettingsManager.h"
#include "utils/Error.h"
#include "utils/TextUtil.h"

namespace qv {

namespace {

// Keys that iless ranks equal share one place in the set, so only the first of them is registered.
struct KeyOrder {
    bool operator()(const Setting* a, const Setting* b) const { return settings::iless(a->key, b->key); }
};

// Never destroyed, so settings of any translation unit may leave it at exit in any order.
struct Registry {
    std::mutex mutex;
    std::set<const Setting*, KeyOrder> settings;
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

// A missing default becomes an empty text, which get returns as it is.
std::string optionalText(const std::optional<int>& value)
{
    return value ? std::to_string(*value) : std::string();
}

} // namespace

Setting::Setting(std::string key, eval<std::string const&> defaultValue, std::string description)
    : key(std::move(key)), defaultValue(std::move(defaultValue)), description(std::move(description))
{
    // Comes last, since the registry sorts by key and other threads can see the object from here
    // on.
    registerSelf();
}

Setting::Setting(std::string key, std::optional<int> defaultValue, std::string description,
                 std::optional<int> minimum, std::optional<int> maximum)
    : key(std::move(key)), defaultValue(optionalText(defaultValue)), description(std::move(description)),
      minimum(minimum), maximum(maximum)
{
    registerSelf();
}

Setting::Setting(std::string key, eval<std::string const&> defaultValue, std::string description,
                 Enum allowedValues)
    : key(std::move(key)), defaultValue(std::move(defaultValue)), description(std::move(description)),
      allowedValues(std::move(allowedValues))
{
    registerSelf();
}

Setting::Setting(std::string key, eval<std::string const&> defaultValue, std::string description,
                 std::string separator)
    : key(std::move(key)), defaultValue(std::move(defaultValue)), description(std::move(description)),
      separator(std::move(separator))
{
    registerSelf();
}

Setting::~Setting()
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // find matches by key, so it may return another setting that registered first under the same
    // key; that one must stay.
    auto it = reg.settings.find(this);
    if (it != reg.settings.end() && *it == this)
        reg.settings.erase(it);
}

void Setting::registerSelf()
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.settings.insert(this);
}

std::vector<const Setting*> Setting::all()
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Copied under the lock, in key order. The pointers are good only while their settings live.
    return {reg.settings.begin(), reg.settings.end()};
}

const Setting* Setting::findExact(const std::string& key)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // A scan, because the set's own find would follow KeyOrder instead of exact equality.
    for (const auto* setting : reg.settings) {
        if (setting->key == key)
            return setting;
    }
    return nullptr;
}

bool Setting::inRange(int value) const
{
    // Both ends belong to the range, and a missing end sets no limit.
    return !(minimum && value < *minimum) && !(maximum && value > *maximum);
}

int Setting::defaultAsInt() const
{
    // The default is kept as text, so it is parsed on each use; one that is no number raises here,
    // in the caller of getInt.
    const auto text = *defaultValue;
    const auto value = settings::parseInt(text);
    if (!value)
        QV_THROW(std::runtime_error("Invalid default of setting key:'" + key + "', value:'" + text + "'"));
    return *value;
}

std::string Setting::get() const
{
    auto value = svc<SettingsManager>()->get(key);
    if (value.empty())
        return *defaultValue;
    if (!minimum && !maximum)
        return value;
    // With a range of 1 to 10, '12' and 'abc' both give the default, which is not checked against
    // the range itself.
    const auto number = settings::parseInt(value);
    if (!number || !inRange(*number)) {
        warnFallback(value, !number);
        return *defaultValue;
    }
    return value;
}

int Setting::getInt() const
{
    std::string text;
    // A manager that throws is treated like an unset value.
    try {
        text = svc<SettingsManager>()->get(key);
    } catch (const std::exception&) {
        return defaultAsInt();
    }
    // Parsed here, not by SettingsManager::getInt, which throws for an unset value: the restore's
    // progress reports read an unset setting for every step, and unset is the common case.
    if (text.empty())
        return defaultAsInt();
    const auto value = settings::parseInt(text);
    if (value && inRange(*value))
        return *value;
    warnFallback(text, !value);
    return defaultAsInt();
}

void Setting::dropCachedValue() const
{
    cachedValue.store(NoCache);
    std::lock_guard lock(warnedMutex);
    // The warned value goes too, so a bad value that is still there is reported once more.
    warnedValue.reset();
}

void Setting::warnFallback(const std::string& value, bool unreadable) const
{
    // Once per value: the readings come on every pass of the loops that use them. The line is
    // written outside the lock, since writing it may read settings again.
    {
        std::lock_guard lock(warnedMutex);
        // Only the last value is remembered: readings of 'x', 'y', 'x' give three lines.
        if (warnedValue == value)
            return;
        warnedValue = value;
    }
    QV_WARNING("Setting {} value '{}' is {}; the default {} is used", key, value,
               unreadable ? "not a number" : "out of range", *defaultValue);
}

bool Setting::getBool() const
{
    const auto cached = cachedValue.load();
    if (cached != NoCache)
        return cached != 0;
    bool value = false;
    try {
        value = svc<SettingsManager>()->getBool(key);
    } catch (const std::exception&) {
        // An undecided default becomes false. The answer is cached just like one that was read, so
        // it stands until dropCachedValue.
        value = bool(util::settingAsBool(*defaultValue));
    }
    cachedValue.store(value ? 1 : 0);
    return value;
}

boost::logic::tribool Setting::getTriBool() const
{
    auto value = svc<SettingsManager>()->get(key);
    if (value.empty())
        value = *defaultValue;
    return util::settingAsBool(value);
}

bool Setting::isTrue() const
{
    return bool(getTriBool());
}

bool Setting::isFalse() const
{
    // For an indeterminate value isTrue and isFalse both give false, so neither can stand for the
    // negation of the other.
    return bool(!getTriBool());
}

std::vector<std::string> Setting::getList() const
{
    // Each character of this text separates on its own; it is not matched as a whole.
    const std::string separators = separator.value_or(";");
    auto text = util::trim_all_copy(svc<SettingsManager>()->get(key));
    const auto fallback = *defaultValue;
    // The configured items come first and cannot remove the default ones: 'a;b' with default 'c'
    // gives a, b and c.
    if (!fallback.empty()) {
        if (!text.empty())
            text += separators;
        text += fallback;
    }
    std::vector<std::string> items;
    // boost::split would make one empty item of an empty text.
    if (text.empty())
        return items;
    // Neighbouring separators count as one, so 'a;;b' gives two items, but one at the very start
    // or end still yields an empty item.
    boost::split(items, text, boost::is_any_of(separators), boost::token_compress_on);
    return items;
}

std::string Setting::helpLine() const
{
    // A continued line starts after 27 blanks, the indent of 2 plus the key column of 25, and so
    // lines up under the first unless the key is longer than 25.
    auto text = boost::replace_all_copy(description, "\n", fmt::format("\n  {:25}", ""));
    auto line = fmt::format("  {:25}{}", key, text);
    const auto fallback = *defaultValue;
    if (!fallback.empty())
        line += fmt::format(". '{}' by default", fallback);
    // A missing end prints as blank: a minimum of 1 alone gives [1 - ].
    if (minimum || maximum)
        line += fmt::format(". Value interval: [{} - {}]", optionalText(minimum), optionalText(maximum));
    if (allowedValues)
        line += fmt::format(". Allowed values: [{}]", boost::join(allowedValues->values(), " | "));
    if (separator)
        line += fmt::format(". Values separator: '{}'", *separator);
    return line;
}

} // namespace qv
