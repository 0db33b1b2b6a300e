/*
 * Implements path tests and path ordering as callbacks that SQLite calls while it runs a query.
 * Arguments arrive as SQLite values, are viewed as text without copying, and the answer is set on
 * the context.
 */
#include "utils/SQLiteUDF.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "core/Log.h"

namespace qv::db {

namespace {

std::string_view textOf(sqlite3_value* value)
{
    // Asking for the text first matters: it may convert the value to UTF-8, and the byte count
    // then belongs to that form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (!text)
        return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

bool isChildPath(std::string_view path, std::string_view ancestor)
{
    // The size test also keeps the index below in range. For "/data2" and "/data", path[5] is '2',
    // so the answer is no.
    if (path.empty() || ancestor.empty() || path.size() <= ancestor.size())
        return false;
    const bool separated = path[ancestor.size()] == '/' || ancestor == "/";
    return separated && path.substr(0, ancestor.size()) == ancestor;
}

} // namespace

void udf::isChild(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    // A C++ exception must not pass through SQLite's C frames, so it becomes an SQL error.
    try {
        if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL ||
            sqlite3_value_type(argv[1]) == SQLITE_NULL) {
            sqlite3_result_int(context, 0);
            return;
        }
        sqlite3_result_int(context, isChildPath(textOf(argv[0]), textOf(argv[1])) ? 1 : 0);
    } catch (const std::exception& e) {
        QV_ERROR("Exception in SQLite UDF {}: [{}] {}", __FILE__, "ischild", e.what());
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        QV_ERROR("Exception in SQLite UDF {}: [{}]", __FILE__, "ischild");
        sqlite3_result_error(context, "ischild failed", -1);
    }
}

void udf::pathBasename(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    std::string_view text = textOf(argv[0]);
    const auto slash = text.rfind('/');
    // "/x/y" gives "y", while "x/" has nothing after its slash and stays whole.
    if (slash != std::string_view::npos && slash + 1 < text.size())
        text.remove_prefix(slash + 1);
    // SQLITE_TRANSIENT makes SQLite copy the text, which points into the argument's memory.
    sqlite3_result_text(context, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int collation::path(void*, int lengthA, const void* a, int lengthB, const void* b)
{
    const int common = std::min(lengthA, lengthB);
    if (common > 0) {
        const int order = std::memcmp(a, b, static_cast<std::size_t>(common));
        if (order != 0)
            return order;
    }
    return lengthA - lengthB;
}

} // namespace qv::db
