#include "utils/Time.h"

#include <clocale>
#include <ctime>
#include <locale>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::util {

namespace {

namespace pt = boost::posix_time;

const pt::ptime& epoch()
{
    static const pt::ptime value(boost::gregorian::date(1970, 1, 1));
    return value;
}

std::time_t realSystemSeconds()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::atomic<SystemSeconds> systemClock{&realSystemSeconds};

std::time_t systemSeconds()
{
    return systemClock.load()();
}

constexpr const char* ISO_FORMAT = "%Y-%m-%dT%H:%M:%S";

} // namespace

void setSystemClock(SystemSeconds clock)
{
    systemClock = clock ? clock : &realSystemSeconds;
}

std::time_t getClientUTCTimeOffset()
{
    return wrongTimezoneShift.load();
}

std::time_t getLocalTimeOffset(std::time_t t)
{
    std::tm local{};
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
}

std::time_t getLocalTimeOffset()
{
    return getLocalTimeOffset(systemSeconds());
}

std::time_t nowRealUTC()
{
    return systemSeconds() + getClientUTCTimeOffset();
}

std::time_t nowUTC()
{
    return nowRealUTC() + fakeTimeShift.load();
}

TimePoint now()
{
    return toTimePoint(nowUTC());
}

std::time_t nowLocalTime()
{
    return toLocalTime(nowUTC());
}

std::time_t toLocalTime(std::time_t t)
{
    return t + getLocalTimeOffset(t);
}

std::time_t toClientUTC(std::time_t t)
{
    return t - getClientUTCTimeOffset();
}

std::time_t toRealUTC(std::time_t t)
{
    return t + getClientUTCTimeOffset();
}

TimePoint toTimePoint(std::time_t t)
{
    return TimePoint(std::chrono::seconds(t));
}

std::time_t toTimeT(TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

pt::ptime local_ptime_from_utc_time_t(std::time_t t)
{
    return pt::from_time_t(toLocalTime(t));
}

std::time_t to_time_t(const pt::ptime& t)
{
    return (t - epoch()).total_seconds();
}

std::int64_t toEpochMilliseconds(const pt::ptime& t)
{
    return (t - epoch()).total_milliseconds();
}

TimePoint addTimeZoneOffset(TimePoint t, std::int64_t seconds)
{
    return t + std::chrono::seconds(seconds);
}

bool isRoughlyNow(TimePoint t, std::chrono::seconds window)
{
    const auto current = now();
    return t < current && current < t + window;
}

void sleep(unsigned seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void usleep(std::uint64_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

std::string toIsoString(std::time_t t)
{
    std::tm utc{};
    if (!gmtime_r(&t, &utc))
        return {};
    char text[64];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {text, length};
}

std::string toFormattedString(const pt::ptime& t, const std::string& format)
{
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new pt::time_facet(format.c_str())));
    out << t;
    return out.str();
}

namespace {

// The flags the C library writes exactly as the time facet does for a whole UTC second, in the
// "C" locale: English names, zero-padded numbers.
bool cLibraryWritesTheSame(const std::string& format)
{
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (++i == format.size() || std::string_view("YmdHMSab%").find(format[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

locale_t cLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return c;
}

} // namespace

// Signed requests format a date each: a time facet costs a locale and a stream per call, about
// forty times the C library's formatting, which gives the same text for the common flags.
std::string toFormattedString(std::time_t t, const std::string& format)
{
    std::tm utc{};
    char text[128];
    if (cLibraryWritesTheSame(format) && cLocale() && gmtime_r(&t, &utc)) {
        const auto length = strftime_l(text, sizeof text, format.c_str(), &utc, cLocale());
        if (length > 0 || format.empty())
            return {text, length};
    }
    return toFormattedString(pt::from_time_t(t), format);
}

namespace {

// Building a time facet (its month and weekday parse trees) cost more than the parse itself, for
// every date of every listing: each thread keeps the locale of each format it used. The callers
// pass a handful of fixed formats; the bound only guards against one that does not.
const std::locale& parsingLocale(const std::string& format)
{
    constexpr std::size_t MAX_FORMATS = 16;
    thread_local std::map<std::string, std::locale> locales;
    if (const auto found = locales.find(format); found != locales.end())
        return found->second;
    if (locales.size() >= MAX_FORMATS)
        locales.clear();
    return locales.emplace(format, std::locale(std::locale::classic(), new pt::time_input_facet(format)))
        .first->second;
}

} // namespace

std::time_t fromFormattedString(const std::string& text, const std::string& format)
{
    try {
        std::istringstream in(text);
        in.imbue(parsingLocale(format));
        pt::ptime parsed(boost::date_time::not_a_date_time);
        in >> parsed;
        if (in.fail() || parsed.is_special())
            return 0;
        return util::to_time_t(parsed);
    } catch (const std::exception&) {
        // The facet reports out-of-range fields (a year before 1400, say) by throwing.
        return 0;
    }
}

std::time_t fromHttpString(const std::string& text)
{
    return fromFormattedString(text, "%a, %d %b %Y %H:%M:%S GMT");
}

std::time_t fromIsoString(const std::string& text)
{
    if (text.find('T') != std::string::npos) {
        const auto value = fromFormattedString(text, ISO_FORMAT);
        if (value <= 0 || text.back() == 'Z')
            return value;
        // Local wall-clock time: take the offset in force at that moment, not today's.
        const auto offset = getLocalTimeOffset(value - getLocalTimeOffset(value));
        return value > offset ? value - offset : value;
    }
    if (text.find(' ') != std::string::npos)
        return fromFormattedString(text, "%Y-%m-%d %H:%M:%S");
    if (text.find('-') == std::string::npos) {
        if (text.find(':') == std::string::npos)
            return 0;
        const auto format = text.size() > 5 ? ISO_FORMAT : "%Y-%m-%dT%H:%M";
        return fromFormattedString("1970-01-01T" + text, format);
    }
    return fromFormattedString(text, "%Y-%m-%d");
}

std::string formatTimePoint(TimePoint t, bool local)
{
    const std::time_t seconds = toTimeT(t);
    if (local)
        return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(toLocalTime(seconds)));
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(seconds));
}

} // namespace qv::util

namespace nlohmann {

void adl_serializer<qv::TimePoint>::to_json(json& j, const qv::TimePoint& t)
{
    j = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(qv::util::toTimeT(t)));
}

void adl_serializer<qv::TimePoint>::from_json(const json& j, qv::TimePoint& t)
{
    t = qv::util::toTimePoint(qv::util::fromIsoString(j.get<std::string>()));
}

} // namespace nlohmann
