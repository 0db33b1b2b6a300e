// The SQL functions and the collation that the local database registers on every handle: the
// path tests "ischild" and "basename" and the byte-order collation "PATH". Pure functions, safe on
// any thread SQLite calls them on.
#pragma once

#include <sqlite3.h>

namespace qv::db {

namespace udf {
// ischild(path, ancestor): 1 when path lies strictly below ancestor, else 0 (never NULL).
void isChild(sqlite3_context* context, int argc, sqlite3_value** argv);
// basename(path): the text after the last "/", or the whole text when "/" is missing or last.
void pathBasename(sqlite3_context* context, int argc, sqlite3_value** argv);
} // namespace udf

namespace collation {
// Plain byte order; the shorter text first when one is a prefix of the other.
int path(void* userData, int lengthA, const void* a, int lengthB, const void* b);
} // namespace collation

} // namespace qv::db
