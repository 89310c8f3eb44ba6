// Request building, answer judging, body and date decoding: no network.
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "ClientTestSupport.hpp"
#include "Client/JSONReader.hpp"
#include "State/JSONWriter.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono;

// Fixture giving each test a fresh temporary directory, a session store file inside it and a
// client whose base URL carries both a path and a query, so tests can check what a built URL keeps
// of the base.
class RequestBuilding : public ::testing::Test {
protected:
    // Declared before the store, so it is constructed first and destroyed last; the store's file
    // path is taken from it.
    TemporaryDirectory directory;
    std::shared_ptr<SessionStore> store =
        std::make_shared<SessionStore>(directory.path() / "session.json", std::nullopt);
    // The base path "/some/base" and query "x=1" appear in none of the expected URLs below, so
    // only scheme and host carry over.
    SupabaseHTTPClient client{configFor("https://abc.example.co/some/base?x=1", "anon"), store};
};

// The request path replaces the base path and the query items are joined with & in the order
// given; the comma in "id,path" stays unencoded.
TEST_F(RequestBuilding, PathReplacesBasePathAndQueryItemsKeepTheirOrder) {
    HTTPRequest request = client.makeRequest("/rest/v1/files", "GET", std::nullopt,
                                             URLQueryItems{{"select", "id,path"}, {"limit", "1"}});
    EXPECT_EQ(request.url, "https://abc.example.co/rest/v1/files?select=id,path&limit=1");
    EXPECT_EQ(request.method, "GET");
    // With no query items, no '?' is appended at all.
    EXPECT_EQ(client.makeRequest("/auth/v1/user", "GET", std::nullopt).url, "https://abc.example.co/auth/v1/user");
    EXPECT_FALSE(request.body);
}

// Every reserved character in a query name or value is percent-encoded, so a value holding
// "&limit=5" stays one parameter and cannot add a second.
TEST_F(RequestBuilding, QueryValuesCannotAddParametersOrChangeFilters) {
    HTTPRequest request = client.makeRequest(
        "/rest/v1/files", "GET", std::nullopt,
        URLQueryItems{{"storage_key", "eq.a&limit=5+b#c;d%e f?日"}, {"k=&", "v"}});
    // Traced: & becomes %26, = %3D, + %2B, # %23, ; %3B, % %25, space %20, ? %3F, and the
    // non-ASCII character its three UTF-8 bytes; the name "k=&" is encoded the same way.
    EXPECT_EQ(request.url, "https://abc.example.co/rest/v1/files?storage_key=eq.a%26limit%3D5%2Bb%23c%3Bd%25e%20f%3F"
                           "%E6%97%A5&k%3D%26=v");
}

// Paths follow other rules than queries: slashes and + = & @ ! $ ' ( ) * , ~ : . stay literal
// while space, % and ; are encoded, and "%c" turning into "%25c" shows an existing percent sign is
// not read as an escape.
TEST_F(RequestBuilding, PathIsEncodedOnceKeepingSlashesAndPathCharacters) {
    HTTPRequest request =
        client.makeRequest("/storage/v1/object/files/user-1/日本語/a b%c;d/x+y=z&w@v!$'()*,~:.pdf", "POST", "t");
    EXPECT_EQ(request.url, "https://abc.example.co/storage/v1/object/files/user-1/%E6%97%A5%E6%9C%AC%E8%AA%9E/"
                           "a%20b%25c%3Bd/x+y=z&w@v!$'()*,~:.pdf");
}

// Without a token the default headers are exactly apikey then accept, and no authorization header
// is added.
TEST_F(RequestBuilding, HeadersInOrderWithExtraHeadersReplacingByName) {
    HTTPRequest plain = client.makeRequest("/a", "GET", std::nullopt);
    EXPECT_EQ(plain.headers, (std::vector<HTTPHeader>{{"apikey", "anon"}, {"accept", "application/json"}}));
    EXPECT_FALSE(plain.header("authorization"));

    // The extra "Accept" replaces the default accept instead of adding a second one, leaving
    // apikey, accept, authorization and prefer: four headers; lookups by name ignore case.
    HTTPRequest withExtras = client.makeRequest("/a", "GET", "tok", std::nullopt,
                                                {{"Accept", "text/plain"}, {"Prefer", "count=exact"}});
    EXPECT_EQ(withExtras.header("accept"), "text/plain");
    EXPECT_EQ(withExtras.header("Authorization"), "Bearer tok");
    EXPECT_EQ(withExtras.header("prefer"), "count=exact");
    EXPECT_EQ(withExtras.headers.size(), 4u);
    // Requests carry a 60-second idle timeout when none is given.
    EXPECT_EQ(withExtras.idleTimeout, seconds(60));
}

// A JSON body overrides any Content-Type passed among the extra headers, and that header ends up
// last in the list.
TEST_F(RequestBuilding, BodyVariantWritesCompactJSONAndAlwaysJSONContentType) {
    // 5368709120 needs more than 32 bits, so the body must keep the full int64 value.
    JSONObject body{{"path", JSONValue::string("a/b")},
                    {"bytes", JSONValue::int64(5368709120)},
                    {"is_deleted", JSONValue::boolean(false)},
                    {"ingest_error", JSONValue::null()},
                    {"payload", JSONValue::object({})}};
    HTTPRequest request =
        client.makeRequest("/rest/v1/files", "PATCH", "tok", body, std::nullopt, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.headers.back(), (HTTPHeader{"Content-Type", "application/json"}));
    ASSERT_TRUE(request.body);
    // Parsed values are compared so member order does not matter; the two checks after it look at
    // the raw bytes.
    EXPECT_EQ(nlohmann::json::parse(*request.body),
              nlohmann::json::parse(R"({"path":"a/b","bytes":5368709120,"is_deleted":false,)"
                                    R"("ingest_error":null,"payload":{}})"));
    // The slash in "a/b" is written escaped as \/.
    EXPECT_NE(request.body->find(R"("a\/b")"), std::string::npos);
    // Compact output: not a single space, since none of the values holds one.
    EXPECT_EQ(request.body->find(' '), std::string::npos);
}

// Each base lacks a host or holds a space, and building must fail with invalidURL before anything
// is sent.
TEST(RequestBuildingErrors, UnusableBaseURLOrRelativePathIsInvalidURL) {
    TemporaryDirectory directory;
    auto store = std::make_shared<SessionStore>(directory.path() / "s.json", std::nullopt);
    for (const char* base : {"example.co", "https://", "http://exa mple.co"}) {
        SupabaseHTTPClient client(configFor(base), store);
        EXPECT_EQ(captureHTTPError([&] { client.makeRequest("/a", "GET", std::nullopt); }),
                  SupabaseHTTPError::invalidURL())
            << base;
    }
    SupabaseHTTPClient client(configFor("http://127.0.0.1:9"), store);
    // Even with a usable base, a path without a leading slash fails the same way.
    EXPECT_EQ(captureHTTPError([&] { client.makeRequest("rest/v1/files", "GET", std::nullopt); }).description(),
              "Invalid Supabase URL");
}

TEST(Validation, StatusRules) {
    // Any 2xx status passes whatever the body, so validate does not parse the body when no content
    // type is given.
    for (long status : {200L, 204L, 206L, 299L}) {
        EXPECT_NO_THROW(SupabaseHTTPClient::validate(HTTPResponse{status, {}, "not json"})) << status;
    }
    // An empty body leaves the status alone to decide the error.
    auto errorFor = [](long status) {
        return captureHTTPError([&] { SupabaseHTTPClient::validate(HTTPResponse{status, {}, ""}); });
    };
    // 401 has its own description, other non-2xx statuses a generic one naming the status, and
    // status 0 counts as an invalid response.
    EXPECT_EQ(errorFor(401).description(), "Supabase session is unauthorized");
    EXPECT_EQ(errorFor(300).description(), "Supabase request failed with status 300");
    EXPECT_EQ(errorFor(400).description(), "Supabase request failed with status 400");
    EXPECT_EQ(errorFor(403).description(), "Supabase request failed with status 403");
    EXPECT_EQ(errorFor(500).kind(), SupabaseHTTPError::Kind::message);
    EXPECT_EQ(errorFor(0).description(), "Invalid Supabase response");
    // A web page (a captive portal's) is no answer of the backend's, whatever its status.
    EXPECT_EQ(captureHTTPError([] {
                  // A 200 served as HTML still fails, as invalidResponse, not as success.
                  SupabaseHTTPClient::validate(HTTPResponse{200, {{"Content-Type", "text/html"}}, "<html></html>"});
              }),
              SupabaseHTTPError::invalidResponse());
    EXPECT_EQ(SupabaseHTTPError::notAuthenticated().description(), "Not authenticated");
}

// What only something between the program and the backend answers, a
// proxy's 407 or a filter's block page at any status (told by its type, or by
// a first `<` after a byte-order mark and white space, whatever type it is
// served as), is no verdict on the session; the backend's own refusal, in
// JSON, still is, also after a byte-order mark.
TEST(Validation, AnAnswerFromInBetweenIsNoVerdictOnTheSession) {
    // Turns validate's outcome into an exception pointer, null when it passes, so isUnanswered and
    // refusesSession can both be asked about the same failure.
    auto failureOf = [](const HTTPResponse& response) {
        try {
            SupabaseHTTPClient::validate(response);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    // "Text/HTML" in mixed case must still be taken as a page, so type matching ignores case.
    const std::vector<HTTPHeader> json{{"Content-Type", "application/json"}}, page{{"Content-Type", "Text/HTML"}};
    // A 407 even with a JSON body, HTML at 403 and 401, and a body that opens with white space
    // then '<' at 404 with no type all count as unanswered and never as a refusal.
    for (const HTTPResponse& between : {HTTPResponse{407, json, R"({"message":"Sign in"})"},
                                        HTTPResponse{403, page, "<html>Blocked</html>"},
                                        HTTPResponse{401, page, "<html>Sign in</html>"},
                                        HTTPResponse{404, {}, "\n <!DOCTYPE html>"}}) {
        EXPECT_TRUE(SupabaseHTTPClient::isUnanswered(failureOf(between))) << between.status;
        EXPECT_FALSE(SupabaseHTTPClient::refusesSession(failureOf(between))) << between.status;
    }
    // UTF-8 byte-order mark, which is skipped before looking at the first character.
    const std::string mark = "\xEF\xBB\xBF";
    for (const char* type : {"text/plain", "application/octet-stream", "application/json"}) {
        const std::vector<HTTPHeader> served{{"Content-Type", type}};
        // Bodies open with '<' after an optional mark and any mix of \r \n \f \v \t and space;
        // served as plain text, octet stream or even JSON, the body alone marks them as a page.
        for (const std::string& body : {mark + "<!DOCTYPE html><html>Blocked</html>", mark + "\r\n\f\v\t <html>",
                                        std::string("\f<html>")}) {
            for (long status : {403L, 401L}) {
                const std::exception_ptr failure = failureOf(HTTPResponse{status, served, body});
                EXPECT_TRUE(SupabaseHTTPClient::isUnanswered(failure)) << status << " " << type << " " << body;
                EXPECT_FALSE(SupabaseHTTPClient::refusesSession(failure)) << status << " " << type << " " << body;
            }
            // Nor is it the request carried out, where the caller reads no body.
            EXPECT_EQ(captureHTTPError([&] { SupabaseHTTPClient::validate(HTTPResponse{200, served, body}); }),
                      SupabaseHTTPError::invalidResponse())
                << type << " " << body;
        }
    }
    // JSON refusals at 401, 400 and 403 do refuse the session, with or without a leading mark, so
    // the mark is skipped before reading JSON too.
    for (long status : {401L, 400L, 403L}) {
        EXPECT_TRUE(SupabaseHTTPClient::refusesSession(failureOf(HTTPResponse{status, json, R"({"message":"No"})"})))
            << status;
        EXPECT_TRUE(
            SupabaseHTTPClient::refusesSession(failureOf(HTTPResponse{status, json, mark + R"({"message":"No"})"})))
            << status;
    }
}

// Reader handed to decode: a non-array throws JSONDecodingError directly, while an array of
// non-strings makes get<> throw a library type error, which decode must turn into
// JSONDecodingError.
std::vector<std::string> decodeStrings(const nlohmann::json& value) {
    if (!value.is_array()) {
        throw JSONDecodingError("not an array");
    }
    return value.get<std::vector<std::string>>();
}

// decode runs the reader first and reads the body as an error envelope with a string message only
// when that fails.
TEST(Decoding, EnvelopeOnlyWhenTheExpectedShapeFails) {
    EXPECT_EQ(SupabaseHTTPClient::decode(R"(["a"])", decodeStrings), std::vector<std::string>{"a"});
    EXPECT_EQ(captureHTTPError([] { SupabaseHTTPClient::decode(R"({"message":"Row too big"})", decodeStrings); }),
              SupabaseHTTPError::message("Row too big"));
    // A non-string message, empty text, non-JSON, truncated JSON and null give no usable envelope,
    // so the reader's decoding error surfaces instead of a message.
    for (const char* body : {R"({"message":12})", "", "not json", "{\"message\":", "null"}) {
        EXPECT_THROW(SupabaseHTTPClient::decode(body, decodeStrings), JSONDecodingError) << body;
    }
    // A library type error inside the reader is a decoding error too, never a crash.
    EXPECT_THROW(SupabaseHTTPClient::decode(R"([1])", decodeStrings), JSONDecodingError);
}

// Decoding from the chosen members only gives what decoding the whole answer
// gives, value or error, whatever else the answer holds.
TEST(Decoding, ChosenMembersDecodeLikeTheWholeAnswer) {
    // Maps a value or either kind of error to one string, so two ways of decoding can be compared
    // result for result, error text included.
    auto outcome = [](auto decodeWith) -> std::string {
        try {
            const StoredUser user = decodeWith([](const nlohmann::json& answer) { return StoredUser::fromJSON(answer); });
            return "user " + user.id + " " + user.email.value_or("-");
        } catch (const SupabaseHTTPError& error) {
            return "message " + error.description();
        } catch (const JSONDecodingError& error) {
            return std::string("decoding ") + error.what();
        }
    };
    // Bodies put id and email inside other members where they must not be picked up, repeat keys,
    // give wrong types, hold an envelope, use non-object tops, add trailing text, stop short, use
    // escapes and include a raw high byte.
    for (const char* body :
         {R"({"aud":"x","id":"u1","email":"a@b.c","identities":[{"id":"other"}],"app_metadata":{"id":"x"}})",
          R"({"identities":[{"id":"nested","email":"n@b.c"}],"user_metadata":{"email":"m@b.c"}})",
          R"({"id":"first","id":"last","email":null})", R"({"id":{"v":"u1"}})", R"({"id":["u1"]})",
          R"({"id":"u1","email":7})", R"({"id":"u1","email":{"a":1}})", R"({"message":"User not found"})",
          R"({"message":{"text":"x"}})", R"(["id","u1"])", R"("u1")", "null", "", "not json",
          R"({"id":"u1"} trailing)", R"({"id":"u1")", R"({"id":"\u00e9\/x","email":"\ud83d\ude00"})",
          "{\"id\":\"\xff\"}"}) {
        // decodeMembers, asked only for id and email, must match decode on the whole body for
        // every case.
        EXPECT_EQ(outcome([&](auto parse) { return SupabaseHTTPClient::decodeMembers(body, {"id", "email"}, parse); }),
                  outcome([&](auto parse) { return SupabaseHTTPClient::decode(body, parse); }))
            << body;
    }
}

// The quick reading of answers gives what nlohmann's parser gives for any
// text, JSON or not: the same value, the same verdict, the same chosen
// members, and rows only where they are what the parser reads.
TEST(Decoding, AnswersReadAsTheParserReadsThem) {
    using nlohmann::json;
    // Seeds mix realistic answers with edge cases: a leading mark and CRLF, integers near the
    // 64-bit limit, 1e400, repeated keys, deep nesting and scalar top levels.
    const std::vector<std::string> seeds = {
        R"({"id":"u1","aud":"authenticated","email":"a@b.c","phone":"","confirmed_at":null,)"
        R"("app_metadata":{"provider":"email","providers":["email"]},"identities":[],"is_anonymous":false})",
        R"([{"id":"f1","user_id":"u1","bytes":12,"is_deleted":false,"path":"a\/b c.txt","mime":null},{"id":"f2"}])",
        R"({"message":"duplicate key","code":"23505","details":null,"hint":null})",
        "\xEF\xBB\xBF {\"Key\":\"files/k\",\"Id\":\"1\"}\r\n",
        R"(["\u00e9\ud83d\ude00\n\"x\"",-0,-12,123456789012345678,1234567890123456789,1.5,2e3,1e400,true,null])",
        "{\"id\":\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\",\"id\":7,\"email\":{\"a\":[1,{}]}}",
        "[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]", "\"text\"", "0", " null ", "[]", "{}"};
    // Fragments spliced in by mutation: string and escape starts, partial escapes, structural
    // characters, number parts, white space, control and non-ASCII bytes, partial literals and a
    // NUL byte.
    const std::string pieces[] = {"\"",   "\\",          "\\u",  "\\ud83d", "\\udc00", "\\u00e9", "d83d", "{",
                                  "}",    "[",           "]",    ",",       ":",       "0",       "-",    ".",
                                  "e",    "1",           " ",    "\t",      "\n",      "\x01",    "\x7F", "\x80",
                                  "\xBF", "\xC0",        "\xC3", "\xE0",    "\xEF",    "\xF5",    "t",    "true",
                                  "n",    "nul",         "a",    "\xED\xA0\x80", "\xF4\x90", std::string(1, '\0')};
    // Reference verdict from nlohmann's parser with exceptions off; a discarded result means the
    // text is not JSON.
    auto reference = [](const std::string& text) -> std::optional<json> {
        json document = json::parse(text, nullptr, false);
        if (document.is_discarded()) return std::nullopt;
        return document;
    };
    // Fixed seed, so the 20000 mutated texts are the same on every run and a failure can be
    // replayed.
    std::mt19937 random(20240601);
    std::vector<std::string> texts = seeds;
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[random() % seeds.size()];
        // One to three edits per text, since random() % 3 gives 0 to 2.
        for (int edits = 1 + random() % 3; edits > 0; --edits) {
            // at ranges over 0 to size, so an insert may append, an erase at the end removes
            // nothing, and a replace at the end replaces nothing and appends.
            const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            switch (random() % 3) {
            case 0: text.insert(at, pieces[random() % std::size(pieces)]); break;
            case 1: text.erase(at, 1 + random() % 4); break;
            default: text.replace(at, 1, pieces[random() % std::size(pieces)]); break;
            }
        }
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        const std::optional<json> expected = reference(text);
        const std::optional<json> read = json_reader::parse(text);
        // Validity must agree first; on invalid text every other reader must refuse as well.
        ASSERT_EQ(read.has_value(), expected.has_value()) << text;
        if (!expected) {
            EXPECT_EQ(json_reader::topLevel(text), json_reader::TopLevel::notJSON) << text;
            EXPECT_FALSE(json_reader::parseMembers(text, {"id", "email"})) << text;
            EXPECT_FALSE(json_reader::flatObjects(text)) << text;
            continue;
        }
        ASSERT_EQ(*read, *expected) << text;
        // The type is checked too, because nlohmann's == finds 2 and 2.0 equal across number
        // types.
        ASSERT_EQ(read->type(), expected->type()) << text;
        EXPECT_EQ(json_reader::topLevel(text), expected->is_object()  ? json_reader::TopLevel::object
                                               : expected->is_array() ? json_reader::TopLevel::array
                                                                      : json_reader::TopLevel::other)
            << text;
        // Expected members: an empty array for an array top, the value itself for a scalar, and
        // for an object only id, email and message, with nested objects and arrays emptied.
        json members = expected->is_array() ? json::array() : *expected;
        if (expected->is_object()) {
            members = json::object();
            for (const char* key : {"id", "email", "message"}) {
                if (!expected->contains(key)) continue;
                const json& value = expected->at(key);
                members[key] = value.is_object() ? json::object() : value.is_array() ? json::array() : value;
            }
        }
        EXPECT_EQ(json_reader::parseMembers(text, {"id", "email"}), members) << text;
        // flatObjects may decline valid text; when it does return rows, the answer must be an
        // array and each row, mapped back member by member, must equal the parser's element.
        if (const auto rows = json_reader::flatObjects(text)) {
            ASSERT_TRUE(expected->is_array()) << text;
            ASSERT_EQ(rows->size(), expected->size()) << text;
            for (std::size_t i = 0; i < rows->size(); ++i) {
                json row = json::object();
                for (const auto& [key, value] : (*rows)[i]) {
                    using Kind = json_reader::FlatValue::Kind;
                    json& member = row[std::string(key)];
                    if (value.kind == Kind::string) member = std::string(value.text);
                    else if (value.kind == Kind::integer) member = value.integer;
                    else if (value.kind == Kind::boolean) member = value.boolean;
                    else member = nullptr;
                }
                EXPECT_EQ(row, expected->at(i)) << text;
            }
        }
    }
}

// Request bodies are written as the JSON writer writes their object, to the
// byte, and refused with its errors.
TEST(RequestBodies, WrittenByteForByteAsTheWriterWritesThem) {
    // Cases: an empty object; quotes, backslash, control bytes, DEL and multibyte text; the
    // smallest int64, written as -max-1 because 9223372036854775808 alone does not fit; nested
    // objects with keys out of order; a non-ASCII key with quotes.
    const std::vector<JSONObject> bodies = {
        {},
        {{"user_id", JSONValue::string("u1")},
         {"path", JSONValue::string("a/b \"c\"\\d\te\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80")},
         {"bytes", JSONValue::int64(-9223372036854775807 - 1)},
         {"size", JSONValue::int64(5368709120)},
         {"is_deleted", JSONValue::boolean(false)},
         {"ok", JSONValue::boolean(true)},
         {"ingest_error", JSONValue::null()},
         {"payload", JSONValue::object({})},
         {"nested", JSONValue::object({{"b", JSONValue::string("/")}, {"a", JSONValue::object({{"z", JSONValue::null()}})}})},
         {"\xC3\xA9t\xC3\xA9 \"key\"", JSONValue::string("")}}};
    for (const JSONObject& body : bodies) {
        // writeJSON must give exactly JSONWriter's bytes for the converted object.
        EXPECT_EQ(writeJSON(body), JSONWriter::write(toJSON(body)));
    }
    auto errorOf = [](auto write) -> std::string {
        try {
            write();
        } catch (const JSONEncodingError& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    // Strings the writer refuses, placed after a good member, in a key and in a nested value.
    for (const JSONObject& bad : {JSONObject{{"a", JSONValue::string("ok")}, {"path", JSONValue::string("\xFF")}},
                                  JSONObject{{"\xC3", JSONValue::string("x")}},
                                  JSONObject{{"o", JSONValue::object({{"k", JSONValue::string("\xED\xA0\x80")}})}}}) {
        const std::string expected = errorOf([&] { JSONWriter::write(toJSON(bad)); });
        // Makes sure the writer really fails, so two matching "nothing thrown" results cannot
        // pass.
        EXPECT_NE(expected, "nothing thrown");
        EXPECT_EQ(errorOf([&] { writeJSON(bad); }), expected);
    }
}

// Builds a time point from calendar fields by adding the hours, minutes and seconds to the day.
Timestamp utc(int y, unsigned m, unsigned d, int h, int min, int s) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

TEST(Dates, InternetDateTimeWithAndWithoutFraction) {
    auto decode = [](const char* text) { return SupabaseHTTPClient::decodeSupabaseDate(nlohmann::json(text)); };
    EXPECT_EQ(decode("2024-02-29T10:20:30Z"), utc(2024, 2, 29, 10, 20, 30));
    // The fraction .25 gives 250 ms; six digits give microseconds.
    EXPECT_EQ(decode("2024-02-29T10:20:30.25Z"), utc(2024, 2, 29, 10, 20, 30) + milliseconds(250));
    EXPECT_EQ(decode("2026-12-08T19:30:00.123456+00:00"), utc(2026, 12, 8, 19, 30, 0) + microseconds(123456));
    // The offset is subtracted: 02:00 minus 2:30 is 23:30 on the day before, crossing into the
    // previous year; -01:00 adds an hour.
    EXPECT_EQ(decode("2024-01-01T02:00:00+02:30"), utc(2023, 12, 31, 23, 30, 0));
    EXPECT_EQ(decode("2024-01-01T00:00:00-01:00"), utc(2024, 1, 1, 1, 0, 0));

    // Refused: a space for T, no zone, February 29 in 2023, an empty fraction, missing seconds and
    // empty text; the message repeats the input.
    for (const char* bad : {"2024-01-01 10:00:00Z", "2024-01-01T10:00:00", "2023-02-29T10:00:00Z",
                            "2024-01-01T10:00:00.Z", "2024-01-01T10:00Z", ""}) {
        try {
            decode(bad);
            ADD_FAILURE() << bad;
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid Supabase date: ") + bad);
        }
    }
    // A number is not accepted; optionalSupabaseDate gives nullopt both for null and for a missing
    // member.
    EXPECT_THROW(SupabaseHTTPClient::decodeSupabaseDate(nlohmann::json(1700000000)), JSONDecodingError);
    EXPECT_EQ(SupabaseHTTPClient::optionalSupabaseDate(nlohmann::json::parse(R"({"created_at":null})"), "created_at"),
              std::nullopt);
    EXPECT_EQ(SupabaseHTTPClient::optionalSupabaseDate(nlohmann::json::object(), "created_at"), std::nullopt);
}

TEST(Dates, HTTPDatesInThePreferredAndTheAsctimeFormOnly) {
    // The preferred form and the asctime form with its space-padded day are both read, a leap day
    // included.
    EXPECT_EQ(SupabaseHTTPClient::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), utc(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(SupabaseHTTPClient::parseHTTPDate("Sun Nov  6 08:49:37 1994"), utc(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(SupabaseHTTPClient::parseHTTPDate("Thu Feb 29 23:59:59 2024"), utc(2024, 2, 29, 23, 59, 59));
    // Refused: the RFC 850 form, a weekday that does not match the date, UTC instead of GMT,
    // February 29 in 2025, second 60, asctime without day padding and empty text.
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sat, 29 Feb 2025 10:00:00 GMT",
                            "Sun, 06 Nov 1994 08:49:60 GMT", "Sun Nov 6 08:49:37 1994", ""}) {
        EXPECT_EQ(SupabaseHTTPClient::parseHTTPDate(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace tarnwell::testing
