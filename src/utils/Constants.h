// Named texts shared across the daemon: HTTP header names and status lines, algorithm names,
// SQL fragments of the cloud mirror, key names. Written once at start-up, read from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv {

namespace http {
namespace headers {
// These are pointers to literals fixed at compile time, so code that runs during static
// initialisation can already use them. Comparing two of them with == compares addresses, not text;
// wrap one side in a std::string_view to compare the characters.
inline constexpr const char* CONTENT_LENGTH = "Content-Length";
inline constexpr const char* ACCEPT_ENCODING = "Accept-Encoding";
inline constexpr const char* CONTENT_ENCODING = "Content-Encoding";
inline constexpr const char* CONTENT_TYPE = "Content-Type";
inline constexpr const char* AUTHORIZATION = "Authorization";
inline constexpr const char* WWW_AUTHENTICATE = "WWW-Authenticate";
inline constexpr const char* DATE = "Date";
// HTTP treats header names as case-insensitive, so the lower-case spelling matters only where the
// text is compared or hashed byte for byte.
inline constexpr const char* DATE_ISO = "date-iso";
inline constexpr const char* ACCESS_CONTROL_REQUEST_METHOD = "Access-Control-Request-Method";
inline constexpr const char* ACCESS_CONTROL_REQUEST_HEADERS = "Access-Control-Request-Headers";
inline constexpr const char* ACCESS_CONTROL_ALLOW_METHODS = "Access-Control-Allow-Methods";
inline constexpr const char* ACCESS_CONTROL_ALLOW_HEADERS = "Access-Control-Allow-Headers";
inline constexpr const char* ACCESS_CONTROL_ALLOW_ORIGIN = "Access-Control-Allow-Origin";
inline constexpr const char* ORIGIN = "Origin";
inline constexpr const char* CONNECTON = "Connection";
inline constexpr const char* X_SHARE_TOKEN = "X-Share-Token";
inline constexpr const char* X_PARENT_SHARE_TOKEN = "X-Parent-Share-Token";
inline constexpr const char* RANGE = "Range";
inline constexpr const char* CONTENT_RANGE = "Content-Range";
inline constexpr const char* X_LAST_MODIFIED_ISO = "X-Last-Modified-ISO";
} // namespace headers

namespace header_values {
inline constexpr const char* CONTENT_TYPE_JSON = "application/json";
// Differs from the plain JSON type by its charset parameter, so an equality test against one of
// the two does not match the other.
inline constexpr const char* CONTENT_TYPE_JSON_UTF8 = "application/json; charset=utf-8";
} // namespace header_values

namespace Methods {
inline constexpr const char* PUT = "PUT";
inline constexpr const char* GET = "GET";
inline constexpr const char* POST = "POST";
// The Windows headers define DELETE as a macro, which an identifier of that name would run into.
// The underscore is in the name only; the text is the real method.
inline constexpr const char* DELETE_ = "DELETE";
inline constexpr const char* HEAD = "HEAD";
inline constexpr const char* CONNECT = "CONNECT";
inline constexpr const char* OPTIONS = "OPTIONS";
inline constexpr const char* PATCH = "PATCH";
} // namespace Methods

// Status lines of the local server's replies; the server picks one by status code.
namespace status_strings {
// Each entry is a complete line with its own CRLF, so headers can be appended directly; a further
// CRLF right after it would end the header block. The view carries the length, here 17 characters
// including the line end.
inline constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n";
inline constexpr std::string_view created = "HTTP/1.1 201 Created\r\n";
inline constexpr std::string_view accepted = "HTTP/1.1 202 Accepted\r\n";
// HTTP allows no body with 204, and the same holds for 304 below.
inline constexpr std::string_view no_content = "HTTP/1.1 204 No Content\r\n";
inline constexpr std::string_view partial_content = "HTTP/1.1 206 Partial Content\r\n";
inline constexpr std::string_view multiple_choices = "HTTP/1.1 300 Multiple Choices\r\n";
inline constexpr std::string_view moved_permanently = "HTTP/1.1 301 Moved Permanently\r\n";
// Clients act on the number 302; the words after it are free text in HTTP.
inline constexpr std::string_view moved_temporarily = "HTTP/1.1 302 Moved Temporarily\r\n";
inline constexpr std::string_view not_modified = "HTTP/1.1 304 Not Modified\r\n";
inline constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\n";
inline constexpr std::string_view unauthorized = "HTTP/1.1 401 Unauthorized\r\n";
inline constexpr std::string_view forbidden = "HTTP/1.1 403 Forbidden\r\n";
inline constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\n";
inline constexpr std::string_view range_not_satisfiable = "HTTP/1.1 416 Range Not Satisfiable\r\n";
inline constexpr std::string_view internal_server_error = "HTTP/1.1 500 Internal Server Error\r\n";
inline constexpr std::string_view not_implemented = "HTTP/1.1 501 Not Implemented\r\n";
inline constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\n";
inline constexpr std::string_view service_unavailable = "HTTP/1.1 503 Service Unavailable\r\n";
} // namespace status_strings
} // namespace http

namespace crypto {
// OpenSSL takes this name, without a mode, for three-key triple DES in ECB mode. ECB has no IV, so
// an EncProps made for it leaves its IV empty.
inline constexpr const char* DES_EDE3_ECB = "DES-EDE3";
// OpenSSL's short name for AES-256 in CBC mode: a 32-byte key, a 16-byte IV and 16-byte blocks.
// The personal key functions use it, so another cipher here would make stored personal keys
// unreadable.
inline constexpr const char* AES_256_CBC = "AES256";
inline constexpr const char* MD5 = "MD5";
inline constexpr const char* SHA1 = "SHA1";
inline constexpr const char* SHA256 = "SHA256";
} // namespace crypto

namespace ObjectStatus {
inline constexpr const char* scan = "Scan";
inline constexpr const char* uploading = "Uploading";
inline constexpr const char* preparationPass1 = "PreparationPass1";
inline constexpr const char* preparationPass2 = "PreparationPass2";
inline constexpr const char* postProcessing = "PostProcessing";
inline constexpr const char* downloading = "Downloading";
inline constexpr const char* prepareDownload = "PrepareDownload";
} // namespace ObjectStatus

// The two commas without a following blank are part of the established text.
inline const std::string SELECT_QFSDATA_FIELDS =
    "SELECT A.localPath, A.id, A.parentId, A.state,A.type, A.uploaded, A.lastModified, "
    "A.lastChanged,A.size, A.cloudPath, A.xShareToken, A.leaf, A.upload, A.download ";
// This string is built at start-up from the one above, which must stay defined before it in the
// header; otherwise it would read a string not yet constructed. The blank at the end lets a WHERE
// clause follow directly, and its columns can be addressed through the alias A.
inline const std::string SELECT_FROM_QFSDATA = SELECT_QFSDATA_FIELDS + "FROM QFSDATA A ";
// Only the column list, without CREATE TABLE or parentheses. The order equals that of
// SELECT_QFSDATA_FIELDS, 14 columns from localPath to download. Columns without NOT NULL, such as
// localPath and xShareToken, may hold NULL, so readers have to expect it. PATH is not a standard
// collation, so the database connection must know it.
inline const std::string CREATE_QFSDATA_FIELDS =
    "localPath NVARCHAR(512) COLLATE PATH, id BIGINT NOT NULL, parentId BIGINT NOT NULL, state INTEGER, "
    "type\tINTEGER, uploaded BIGINT, lastModified BIGINT, lastChanged BIGINT, size BIGINT, "
    "cloudPath NVARCHAR(512) NOT NULL COLLATE PATH, xShareToken VARCHAR(70), leaf INTEGER NOT NULL, "
    "upload INTEGER NOT NULL, download INTEGER NOT NULL";
// The order differs from the SELECT list: here id and parentId come before localPath. Code that
// binds by position therefore uses 1 for id and 3 for localPath, while a row read back has
// localPath first and id second.
inline const std::string INSERT_INTO_FIELDS =
    "id, parentId, localPath, state, type, uploaded, lastModified, "
    "lastChanged, size, cloudPath, xShareToken, leaf, upload, download";
// One numbered placeholder per name in INSERT_INTO_FIELDS, in the same order, so ?10 is cloudPath
// and ?14 is download. A new column needs a change here, in the insert names, in the SELECT list
// and in the column definitions.
inline const std::string INSERT_INTO_PARAMS = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14";

inline constexpr const char* MISC_DATABASE_VERSION = "DatabaseVersion";
// Starts with a small letter, unlike its neighbours; a case-sensitive lookup needs exactly this
// spelling.
inline constexpr const char* MISC_HOST_ID = "hostId";
inline constexpr const char* MISC_SERVICE_BACKEND = "ServiceBackend";
inline constexpr const char* MISC_API_KEY = "ApiKey";
inline constexpr const char* MISC_SERVICE_TEMPORARY_NETLOG_UNTIL = "ServiceTemporaryNetlogUntil";

// Match these keys as whole texts: "Password" is also the ending of "HashedPassword" and
// "CreateHashedPassword", so a search for a part of the text would confuse them.
inline constexpr const char* KEY_USER_NAME = "UserName";
inline constexpr const char* KEY_PASSWORD = "Password";
inline constexpr const char* KEY_HASHED_PASSWORD = "HashedPassword";
inline constexpr const char* KEY_HASHED_PERSONAL_KEY = "HashedPersonalKey";
inline constexpr const char* KEY_CREATE_HASHED_PASSWORD = "CreateHashedPassword";
inline constexpr const char* KEY_TMP_DIR = "TmpDir";
inline constexpr const char* KEY_LOG_DIR = "LogDir";
inline constexpr const char* KEY_CONFIG_DIR = "ConfigDir";
inline constexpr const char* KEY_VAR_DIR = "VarDir";
// The text has no "Dir" at its end, unlike the other directory keys.
inline constexpr const char* KEY_APP_ROOT_DIR = "AppRoot";
inline constexpr const char* KEY_VERBOSE_MODE = "VerboseMode";
inline constexpr const char* KEY_BATCH_MODE = "BatchMode";

namespace sync {
inline constexpr const char* syncJobName = "Sync Job";
inline constexpr const char* syncRootObjectName = "Zevuvivazo";
} // namespace sync

// Service back-ends, each with its own endpoints and API key.
inline constexpr const char* SERVICE_BACKEND_QUOVANE = "Quovane";
inline constexpr const char* SERVICE_BACKEND_TAVRELLE = "Tavrelle";

// The marker pair the settings manager strips around a value.
inline constexpr std::string_view QUOTE_MARKER = "<quote>";
// Taken from the marker itself, 7 for "<quote>", so the two cannot drift apart when the marker
// changes.
inline constexpr std::size_t QUOTE_MARKER_LENGTH = QUOTE_MARKER.size();

} // namespace qv
