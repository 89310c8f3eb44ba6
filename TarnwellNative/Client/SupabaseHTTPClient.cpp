// The request core: building requests, judging answers, decoding bodies and
// dates, and the authenticated GET and PATCH that the other operations use.
#include "Client/SupabaseHTTPClient.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

#include "Client/JSONReader.hpp"
#include "State/JSONWriter.hpp"

namespace tarnwell {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `position`.
std::optional<int> readNumber(std::string_view text, size_t& position, size_t count) {
    // Fails without moving position when fewer than count bytes remain or any of them is not a
    // digit, e.g. "2024-" with count 4 gives 2024 and leaves position at 4.
    if (position + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[position + i];
        if (!isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    position += count;
    return value;
}

// Consumes c only when it is next; otherwise position is left alone.
bool expect(std::string_view text, size_t& position, char c) {
    if (position < text.size() && text[position] == c) {
        ++position;
        return true;
    }
    return false;
}

// The internet date-time form: 2024-05-01T12:30:45Z, 2024-05-01T12:30:45.123456+02:00.
// Fraction digits beyond nanoseconds are read and dropped.
std::optional<Timestamp> parseInternetDateTime(std::string_view text) {
    using namespace std::chrono;
    // Fields are read at fixed widths, so "2024-5-01" fails at the month.
    size_t p = 0;
    auto yearValue = readNumber(text, p, 4);
    if (!yearValue || !expect(text, p, '-')) return std::nullopt;
    auto monthValue = readNumber(text, p, 2);
    if (!monthValue || !expect(text, p, '-')) return std::nullopt;
    auto dayValue = readNumber(text, p, 2);
    if (!dayValue || !expect(text, p, 'T')) return std::nullopt;
    auto hourValue = readNumber(text, p, 2);
    if (!hourValue || !expect(text, p, ':')) return std::nullopt;
    auto minuteValue = readNumber(text, p, 2);
    if (!minuteValue || !expect(text, p, ':')) return std::nullopt;
    auto secondValue = readNumber(text, p, 2);
    if (!secondValue) return std::nullopt;

    std::int64_t fractionNanoseconds = 0;
    if (expect(text, p, '.')) {
        size_t digits = 0;
        // The first fraction digit is worth 100,000,000 ns, e.g. ".123456" adds 123,456,000 ns.
        // After nine digits scale is 0, and further digits are only counted.
        std::int64_t scale = 100000000;
        while (p < text.size() && isDigit(text[p])) {
            if (scale > 0) {
                fractionNanoseconds += (text[p] - '0') * scale;
                scale /= 10;
            }
            ++p;
            ++digits;
        }
        // A '.' with no digit after it fails.
        if (digits == 0) return std::nullopt;
    }

    int offsetMinutes = 0;
    if (expect(text, p, 'Z')) {
        offsetMinutes = 0;
    } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        int sign = text[p] == '-' ? -1 : 1;
        ++p;
        auto offsetHours = readNumber(text, p, 2);
        if (!offsetHours || !expect(text, p, ':')) return std::nullopt;
        auto offsetMins = readNumber(text, p, 2);
        // Offsets up to 23:59 either way. The sign covers hours and minutes together, e.g. -05:30
        // gives -330.
        if (!offsetMins || *offsetHours > 23 || *offsetMins > 59) return std::nullopt;
        offsetMinutes = sign * (*offsetHours * 60 + *offsetMins);
    } else {
        return std::nullopt;
    }
    // Nothing may follow the offset.
    if (p != text.size()) return std::nullopt;

    year_month_day date{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                        day{static_cast<unsigned>(*dayValue)}};
    // date.ok() rejects days the month lacks, e.g. 2023-02-29. A leap second of 60 fails too.
    if (!date.ok() || *hourValue > 23 || *minuteValue > 59 || *secondValue > 59) {
        return std::nullopt;
    }
    // Subtracting the offset gives UTC, e.g. 12:30:45+02:00 becomes 10:30:45Z.
    auto point = sys_days{date} + hours{*hourValue} + minutes{*minuteValue} + seconds{*secondValue} -
                 minutes{offsetMinutes};
    // The cast truncates any nanoseconds finer than the system clock's tick.
    return time_point_cast<system_clock::duration>(point + nanoseconds{fractionNanoseconds});
}

// Reads one of `names` (each three letters, matched exactly) at `position`;
// its index.
template <std::size_t N>
std::optional<unsigned> readName(std::string_view text, size_t& position, const std::string_view (&names)[N]) {
    for (unsigned i = 0; i < N; ++i) {
        // Case-sensitive: "sun" does not match "Sun".
        if (text.substr(position, 3) == names[i]) {
            position += 3;
            return i;
        }
    }
    return std::nullopt;
}

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994".
// The day's name must be the date's.
std::optional<Timestamp> parseHTTPDateText(std::string_view text) {
    using namespace std::chrono;
    // Ordered so that a day's index equals weekday's C encoding (Sunday is 0), and a month's index
    // is its number minus one.
    static constexpr std::string_view dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t p = 0;
    std::optional<int> dayValue, yearValue, hourValue, minuteValue, secondValue;
    std::optional<unsigned> monthIndex;
    auto readTime = [&] {
        hourValue = readNumber(text, p, 2);
        if (!hourValue || !expect(text, p, ':')) return false;
        minuteValue = readNumber(text, p, 2);
        if (!minuteValue || !expect(text, p, ':')) return false;
        secondValue = readNumber(text, p, 2);
        return secondValue.has_value();
    };

    const std::optional<unsigned> dayName = readName(text, p, dayNames);
    if (!dayName) return std::nullopt;
    // A comma after the day name chooses the first form; otherwise the second, asctime-like form
    // is read.
    if (expect(text, p, ',')) {
        if (!expect(text, p, ' ')) return std::nullopt;
        dayValue = readNumber(text, p, 2);
        if (!dayValue || !expect(text, p, ' ')) return std::nullopt;
        monthIndex = readName(text, p, monthNames);
        if (!monthIndex || !expect(text, p, ' ')) return std::nullopt;
        yearValue = readNumber(text, p, 4);
        if (!yearValue || !expect(text, p, ' ') || !readTime()) return std::nullopt;
        // The first form must end in exactly " GMT".
        if (text.substr(p) != " GMT") return std::nullopt;
    } else {
        if (!expect(text, p, ' ')) return std::nullopt;
        monthIndex = readName(text, p, monthNames);
        if (!monthIndex || !expect(text, p, ' ')) return std::nullopt;
        // A single-digit day is padded with a space, as in "Nov  6": the extra space is consumed
        // and one digit is read; otherwise two digits are read.
        dayValue = expect(text, p, ' ') ? readNumber(text, p, 1) : readNumber(text, p, 2);
        if (!dayValue || !expect(text, p, ' ') || !readTime() || !expect(text, p, ' ')) return std::nullopt;
        yearValue = readNumber(text, p, 4);
        if (!yearValue || p != text.size()) return std::nullopt;
    }

    const year_month_day date{year{*yearValue}, month{*monthIndex + 1}, day{static_cast<unsigned>(*dayValue)}};
    // Rejects a day name that disagrees with the date, e.g. "Mon, 06 Nov 1994", since that date
    // was a Sunday.
    if (!date.ok() || weekday{sys_days{date}}.c_encoding() != *dayName || *hourValue > 23 || *minuteValue > 59 ||
        *secondValue > 59) {
        return std::nullopt;
    }
    return time_point_cast<system_clock::duration>(sys_days{date} + hours{*hourValue} + minutes{*minuteValue} +
                                                   seconds{*secondValue});
}

const char* typeName(const nlohmann::json& value) {
    // nlohmann's name for the value's type, such as "number" or "object", for decoding errors.
    return value.type_name();
}

} // namespace

// baseURL_ stays empty when the URL does not parse. Each makeRequest(path, ...) then throws
// invalidURL, while the constructor itself does not throw for it.
SupabaseHTTPClient::SupabaseHTTPClient(PublicConfig config, std::shared_ptr<SessionStore> sessionStore,
                                       std::shared_ptr<HTTPTransport> transport)
    : config_(std::move(config)),
      baseURL_(URLBuilder::parse(config_.supabaseURL)),
      sessionStore_(std::move(sessionStore)),
      transport_(std::move(transport)) {}

// Throws UnusableConfigError when the URL does not parse, when its scheme is neither http nor
// https, or when the bucket name is empty.
void SupabaseHTTPClient::requireUsable(const PublicConfig& config) {
    const std::optional<URLBuilder> url = URLBuilder::parse(config.supabaseURL);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
        throw UnusableConfigError("The Supabase URL \u201c" + config.supabaseURL +
                                  "\u201d can\u2019t be used: SUPABASE_URL must be an http or https URL with a host.");
    }
    if (config.filesBucket.empty()) {
        throw UnusableConfigError("The storage bucket name \u201c\u201d can\u2019t be used: the bucket for uploads "
                                  "(SUPABASE_FILES_BUCKET) must have a name.");
    }
}

HTTPRequest SupabaseHTTPClient::makeRequest(const std::string& path, const std::string& method,
                                            const std::optional<std::string>& bearerToken,
                                            const std::optional<URLQueryItems>& queryItems,
                                            const ExtraHeaders& extraHeaders) const {
    if (!baseURL_) {
        throw SupabaseHTTPError::invalidURL();
    }
    // When build() gives none, makeRequestForURL throws invalidURL.
    return makeRequestForURL(baseURL_->build(path, queryItems), method, bearerToken, extraHeaders);
}

HTTPRequest SupabaseHTTPClient::makeRequestForURL(std::optional<std::string> url, const std::string& method,
                                                  const std::optional<std::string>& bearerToken,
                                                  const ExtraHeaders& extraHeaders) const {
    if (!url) {
        throw SupabaseHTTPError::invalidURL();
    }
    // The only headers of an answer that the client reads.
    static constexpr std::string_view answerHeaders[] = {"Content-Type", "Date", "Content-Range"};
    HTTPRequest request;
    request.url = std::move(*url);
    request.method = method;
    request.idleTimeout = std::chrono::seconds(60);
    request.answerHeaders = answerHeaders;
    // Four slots: apikey, accept, Authorization, and the content-type that the body overload adds.
    request.headers.reserve(4 + extraHeaders.size());
    // Three names of their own: none replaces another.
    request.headers.push_back({"apikey", config_.supabaseAnonKey});
    request.headers.push_back({"accept", "application/json"});
    if (bearerToken) {
        std::string authorization;
        // 7 is the length of "Bearer ".
        authorization.reserve(7 + bearerToken->size());
        authorization.append("Bearer ").append(*bearerToken);
        request.headers.push_back({"Authorization", std::move(authorization)});
    }
    // Extra headers are applied after the client's own, through setHeader rather than push_back.
    for (const auto& [name, value] : extraHeaders) {
        request.setHeader(name, value);
    }
    return request;
}

HTTPRequest SupabaseHTTPClient::makeRequest(const std::string& path, const std::string& method,
                                            const std::optional<std::string>& bearerToken, const JSONObject& body,
                                            const std::optional<URLQueryItems>& queryItems,
                                            const ExtraHeaders& extraHeaders) const {
    HTTPRequest request = makeRequest(path, method, bearerToken, queryItems, extraHeaders);
    request.setHeader("content-type", "application/json");
    // writeJSON writes the body compact, with keys in sorted order.
    request.body = writeJSON(body);
    return request;
}

HTTPResponse SupabaseHTTPClient::send(const HTTPRequest& request, std::stop_token stop) const {
    return transport_->send(request, std::move(stop));
}

namespace {

// A page for a browser, such as a captive portal puts in place of every
// answer before its terms are accepted, or a network filter in place of what
// it blocks. The backend answers in JSON only. Such a page is told by its
// type, or, whatever type it is served as, by its first character: a `<`
// after an optional UTF-8 byte-order mark and any white space.
bool isWebPage(const HTTPResponse& response) {
    // A missing header counts as empty, so only the body test can find a page then.
    const std::string type = response.header("Content-Type").value_or("");
    // Case-insensitive prefix test: each header byte is lowered and compared with the lowercase
    // literal, so "Text/HTML; charset=utf-8" matches.
    if (type.size() >= 9 && std::equal(type.begin(), type.begin() + 9, "text/html",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return true;
    }
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    std::string_view body = response.body;
    if (body.starts_with(byteOrderMark)) body.remove_prefix(byteOrderMark.size());
    // An empty or all-white-space body is not a page.
    const auto first = body.find_first_not_of(" \t\r\n\f\v");
    return first != std::string_view::npos && body[first] == '<';
}

} // namespace

void SupabaseHTTPClient::validate(const HTTPResponse& response) {
    // HTTP status codes have three digits; anything outside 100..999 is treated as a malformed
    // answer.
    if (response.status < 100 || response.status > 999) {
        throw SupabaseHTTPError::invalidResponse();
    }
    // Whatever its status: a page is neither the backend's word that the
    // request was carried out (also where the caller does not read the body)
    // nor its refusal.
    if (isWebPage(response)) {
        throw SupabaseHTTPError::invalidResponse();
    }
    if (response.status >= 200 && response.status <= 299) {
        return;
    }
    // 401 gets its own kind, which refusesSession treats as a refused session.
    if (response.status == 401) {
        throw SupabaseHTTPError::unauthorized();
    }
    throw SupabaseHTTPError::failedStatus(response.status);
}

void SupabaseHTTPClient::requireBackendBody(const HTTPResponse& response) {
    // An empty body passes, as after Prefer: return=minimal in patchWithoutResponse. Otherwise any
    // JSON will do, even a scalar.
    if (!response.body.empty() && json_reader::topLevel(response.body) == json_reader::TopLevel::notJSON) {
        throw SupabaseHTTPError::invalidResponse();
    }
}

void SupabaseHTTPClient::requireStoredObject(const HTTPResponse& response) {
    // An empty body counts as notJSON here and fails; arrays and scalars fail too.
    if (json_reader::topLevel(response.body) != json_reader::TopLevel::object) {
        throw SupabaseHTTPError::invalidResponse();
    }
}

namespace {

// Statuses with which a backend says "not now" rather than "no".
bool isPassingStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Statuses that only something between the program and the backend gives:
// a redirect (the backend sends none, while a captive portal redirects every
// request to its login page) and a proxy's demand for its own sign-in.
bool isFromInBetween(long status) { return (status >= 300 && status <= 399) || status == 407; }

} // namespace

// True when the backend's own answer never arrived: a failed or timed-out transport, a page or
// malformed answer, a not-now status, a status only something in between gives, or a 2xx body that
// would not decode. Null and every other error give false, including a transport error of another
// kind.
bool SupabaseHTTPClient::isUnanswered(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError& error) {
        return error.kind() == TransportError::Kind::failed || error.kind() == TransportError::Kind::timedOut;
    } catch (const SupabaseHTTPError& error) {
        if (error.kind() == SupabaseHTTPError::Kind::invalidResponse) return true;
        // E.g. 503 or 302 gives true, 404 gives false.
        return error.status() && (isPassingStatus(*error.status()) || isFromInBetween(*error.status()));
    } catch (const JSONDecodingError&) {
        // A 2xx whose body is not the backend's JSON came from someone else.
        return true;
    } catch (...) {
        return false;
    }
}

// True when the backend itself turned the request down: unauthorized, notAuthenticated, or any 4xx
// other than 407, 408 and 429, e.g. 403 gives true and 429 gives false. Null and errors of other
// types give false.
bool SupabaseHTTPClient::refusesSession(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const SupabaseHTTPError& error) {
        if (error.kind() == SupabaseHTTPError::Kind::unauthorized ||
            error.kind() == SupabaseHTTPError::Kind::notAuthenticated) {
            return true;
        }
        if (!error.status()) return false;
        const long status = *error.status();
        return status >= 400 && status <= 499 && !isPassingStatus(status) && !isFromInBetween(status);
    } catch (...) {
        return false;
    }
}

std::optional<nlohmann::json> SupabaseHTTPClient::parseJSON(std::string_view bytes) {
    return json_reader::parse(bytes);
}

std::optional<nlohmann::json> SupabaseHTTPClient::parseJSONMembers(std::string_view bytes,
                                                                   std::initializer_list<std::string_view> keys) {
    return json_reader::parseMembers(bytes, keys);
}

void SupabaseHTTPClient::throwNotJSON() {
    // The body's text is left out on purpose: it may hold tokens.
    throw JSONDecodingError("The given data was not valid JSON.");
}

// Only a string "message" counts; a non-string message or a non-object document passes.
// parseMembers always keeps "message", so this also works on a reduced document.
void SupabaseHTTPClient::throwIfErrorEnvelope(const nlohmann::json& document) {
    if (document.is_object()) {
        auto message = document.find("message");
        if (message != document.end() && message->is_string()) {
            throw SupabaseHTTPError::message(message->get<std::string>());
        }
    }
}

Timestamp SupabaseHTTPClient::decodeSupabaseDate(const nlohmann::json& value) {
    if (!value.is_string()) {
        throw JSONDecodingError(std::string("Expected a date string but found ") + typeName(value));
    }
    // get_ref reads the string in place; the text goes into the error message exactly as received.
    const std::string& text = value.get_ref<const std::string&>();
    if (auto date = parseInternetDateTime(text)) {
        return *date;
    }
    throw JSONDecodingError("Invalid Supabase date: " + text);
}

std::optional<Timestamp> SupabaseHTTPClient::parseHTTPDate(std::string_view text) {
    return parseHTTPDateText(text);
}

// A missing member or JSON null gives none. Any other value must be a date string, or
// decodeSupabaseDate throws JSONDecodingError. json_fields::requireObject runs before the lookup,
// with "a row" naming what is expected.
std::optional<Timestamp> SupabaseHTTPClient::optionalSupabaseDate(const nlohmann::json& object, const char* key) {
    json_fields::requireObject(object, "a row");
    auto member = object.find(key);
    if (member == object.end() || member->is_null()) {
        return std::nullopt;
    }
    return decodeSupabaseDate(*member);
}

void SupabaseHTTPClient::patchWithoutResponse(const std::string& path, const URLQueryItems& queryItems,
                                              const JSONObject& body, std::stop_token stop) {
    runWithRefreshedSession(
        [&](const StoredSession& session) {
            // Each run of the lambda builds its request from the session it is given, so the
            // bearer token is that session's access token.
            HTTPResponse response = send(
                makeRequest(path, "PATCH", session.accessToken, body, queryItems, {{"Prefer", "return=minimal"}}), stop);
            validate(response);
            // return=minimal asks the backend to send no row back, and requireBackendBody accepts
            // the empty body that follows.
            requireBackendBody(response);
        },
        stop);
}

// Joins the ids as given, with commas inside in.( ) and without quoting, e.g. {"a","b"} gives
// "in.(a,b)" and no ids give "in.()".
std::string SupabaseHTTPClient::inFilter(const std::vector<std::string>& ids) {
    std::string filter = "in.(";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            filter.push_back(',');
        }
        filter += ids[i];
    }
    filter.push_back(')');
    return filter;
}

} // namespace tarnwell
