// File rows and jobs against the emulator.
#include <gtest/gtest.h>

#include "ClientTestSupport.hpp"

namespace tarnwell::testing {
namespace {

using FileRowsAndJobs = ClientTest;

// The key carries "&", "=", "+" and "#" so that a wrong encoding of the storage_key filter would
// split or cut the query.
TEST_F(FileRowsAndJobs, UpsertCreatesThenUpdatesOneRowAndRevivesIt) {
    signInDirectly();
    const std::string key = "user-" + userID + "/root-0badcafe/Notes/a&limit=5+b#c.pdf";
    RemoteFileRecord created = client->upsertRemoteFile("Notes/a.pdf", key, 12, "application/pdf", "aa");
    EXPECT_EQ(created.storageKey, key);
    EXPECT_EQ(created.userID, userID);

    // The upsert asks for an on_conflict merge and for the row back, so a second call with the
    // same key updates the same row instead of adding one.
    auto post = backend.requests("POST", "/rest/v1/files").back();
    EXPECT_EQ(post.queryNames(), (std::vector<std::string>{"on_conflict", "select"}));
    EXPECT_EQ(post.header("Prefer"), "resolution=merge-duplicates,return=representation");
    nlohmann::json body = nlohmann::json::parse(post.body);
    // ingest_error is sent as an explicit null rather than being left out of the nine fields.
    EXPECT_EQ(body.size(), 9u);
    EXPECT_TRUE(body.at("ingest_error").is_null());
    // The upsert looks the user up before it posts the row.
    EXPECT_EQ(backend.requests()[0].path, "/auth/v1/user");

    client->markFileDeleted(created.id);
    auto patch = backend.requests("PATCH", "/rest/v1/files").back();
    EXPECT_EQ(patch.rawQuery, "id=eq." + created.id);
    // No Prefer header is sent, so the PATCH asks for no row back.
    EXPECT_FALSE(patch.hasHeader("Prefer"));
    EXPECT_EQ(nlohmann::json::parse(patch.body), nlohmann::json({{"is_deleted", true}}));
    // The count is still one after the PATCH, so marking a row deleted needs no user lookup.
    EXPECT_EQ(backend.requestCount("GET", "/auth/v1/user"), 1u);

    // The lookup filters on the key only and returns deleted rows too; the
    // key's "&", "=", "+" and "#" cannot change the filter.
    auto found = client->fetchRemoteFile(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->isDeleted, true);
    EXPECT_EQ(backend.requests("GET", "/rest/v1/files").back().queryNames(),
              (std::vector<std::string>{"select", "storage_key", "limit"}));
    // A key that is only a prefix of the stored one finds nothing, because the filter is an
    // equality on the whole key.
    EXPECT_EQ(client->fetchRemoteFile("user-" + userID + "/root-0badcafe/Notes/a"), std::nullopt);

    // Upserting the deleted row's key returns the same id with isDeleted false, and the backend
    // still holds a single row.
    RemoteFileRecord updated = client->upsertRemoteFile("Notes/a.pdf", key, 20, "application/pdf", "bb");
    EXPECT_EQ(updated.id, created.id);
    EXPECT_EQ(updated.isDeleted, false);
    EXPECT_EQ(backend.fileCount(), 1u);
}

TEST_F(FileRowsAndJobs, UpsertRerunsBothRequestsAfterARefresh) {
    signInDirectly();
    backend.expireAllAccessTokens();
    client->upsertRemoteFile("a.txt", "user-x/a.txt", 1, "text/plain", "aa");
    std::vector<std::string> road;
    for (const auto& request : backend.requests()) {
        road.push_back(request.method + " " + request.path);
    }
    EXPECT_EQ(road, (std::vector<std::string>{"GET /auth/v1/user", "POST /auth/v1/token", "GET /auth/v1/user",
                                              "POST /rest/v1/files"}));
    // The first lookup got the 401 that started the token refresh.
    EXPECT_EQ(backend.requests()[0].status, 401);

    // A 401 of the POST itself reruns the lookup too.
    backend.failNext("POST", "/rest/v1/files", 1, 401);
    client->upsertRemoteFile("a.txt", "user-x/a.txt", 1, "text/plain", "aa");
    EXPECT_EQ(backend.requestCount("GET", "/auth/v1/user"), 4u);
    EXPECT_EQ(backend.stats().refreshGrants, 2);
}

TEST_F(FileRowsAndJobs, UpsertAnswersWithoutARowOrWithBadRows) {
    signInDirectly();
    // The backend keeps processing the request, but the answer the client sees is an empty array
    // instead of the row.
    Fault empty;
    empty.method = "POST";
    empty.pathPrefix = "/rest/v1/files";
    empty.passThrough = true;
    empty.status = 201;
    empty.body = "[]";
    backend.injectFault(empty);
    EXPECT_EQ(captureHTTPError([&] { client->upsertRemoteFile("a", "k", 1, "text/plain", "s"); }),
              SupabaseHTTPError::invalidResponse());

    // The three bodies are bytes as a string, a single object instead of an array, and no body at
    // all; each fails decoding rather than being read as an HTTP error.
    for (const char* body : {R"([{"id":"1","bytes":"12"}])", R"({"id":"1"})", ""}) {
        backend.failNext("POST", "/rest/v1/files", 1, 201, body);
        EXPECT_THROW(client->upsertRemoteFile("a", "k", 1, "text/plain", "s"), JSONDecodingError) << body;
    }
    // A success status whose body carries "message" is turned into an HTTP error with that text.
    backend.failNext("POST", "/rest/v1/files", 1, 201, R"({"message":"duplicate key"})");
    EXPECT_EQ(captureHTTPError([&] { client->upsertRemoteFile("a", "k", 1, "text/plain", "s"); }).description(),
              "duplicate key");
    // A user answer without an id fails before the POST, so it adds nothing to the POST count.
    backend.failNext("GET", "/auth/v1/user", 1, 200, R"({"email":"no id"})");
    EXPECT_THROW(client->upsertRemoteFile("a", "k", 1, "text/plain", "s"), JSONDecodingError);
    // The five POSTs are the empty array, the three bad bodies and the duplicate key.
    EXPECT_EQ(backend.requestCount("POST", "/rest/v1/files"), 5u);
}

TEST_F(FileRowsAndJobs, JobsCarryAnEmptyPayloadAndIgnoreTheAnswerBody) {
    signInDirectly();
    RemoteFileRecord file = client->upsertRemoteFile("a.txt", "user-x/a.txt", 1, "text/plain", "aa");
    // The job goes out with no Prefer header and no query, so nothing is asked back and any JSON
    // answer is ignored.
    client->insertJob(file.id, "ingest");
    auto post = backend.requests("POST", "/rest/v1/jobs").back();
    EXPECT_EQ(nlohmann::json::parse(post.body),
              nlohmann::json({{"user_id", userID}, {"file_id", file.id}, {"kind", "ingest"},
                              {"payload", nlohmann::json::object()}}));
    EXPECT_FALSE(post.hasHeader("Prefer"));
    EXPECT_EQ(post.rawQuery, "");
    ASSERT_EQ(backend.jobsForFile(file.id).size(), 1u);

    backend.failNext("POST", "/rest/v1/jobs", 1, 202, R"({"unread":true})");
    EXPECT_NO_THROW(client->insertJob(file.id, "delete"));
    // A body that is not JSON at all is refused even with a 202.
    backend.failNext("POST", "/rest/v1/jobs", 1, 202, "not json at all");
    EXPECT_EQ(captureHTTPError([&] { client->insertJob(file.id, "delete"); }), SupabaseHTTPError::invalidResponse());
    backend.failNext("POST", "/rest/v1/jobs", 1, 409);
    EXPECT_EQ(captureHTTPError([&] { client->insertJob(file.id, "ingest"); }).description(),
              "Supabase request failed with status 409");
}

// A success status with a text the backend never sends, as a network filter
// gives in place of the answer, is no sign that a write was carried out; an
// empty body, as the backend answers where it is asked for none, is.
TEST_F(FileRowsAndJobs, ASuccessWithANonJSONTextIsNoWriteAndOneWithoutABodyIs) {
    signInDirectly();
    RemoteFileRecord file = client->upsertRemoteFile("a.txt", "user-x/a.txt", 1, "text/plain", "aa");
    const std::string text = "Access denied by network policy";
    backend.failNext("POST", "/rest/v1/jobs", 1, 201, text);
    EXPECT_EQ(captureHTTPError([&] { client->insertJob(file.id, "ingest"); }), SupabaseHTTPError::invalidResponse());
    backend.failNext("PATCH", "/rest/v1/files", 1, 200, text);
    EXPECT_EQ(captureHTTPError([&] { client->markFileDeleted(file.id); }), SupabaseHTTPError::invalidResponse());
    backend.failNext("PATCH", "/rest/v1/jobs", 1, 200, text);
    EXPECT_EQ(captureHTTPError([&] {
                  client->patchWithoutResponse("/rest/v1/jobs", {{"id", "eq.1"}}, {{"status", JSONValue::string("x")}});
              }),
              SupabaseHTTPError::invalidResponse());
    // The faked answers never reached the backend, so no job exists and the row is not deleted.
    EXPECT_TRUE(backend.jobsForFile(file.id).empty());
    EXPECT_EQ(backend.file(file.id)->at("is_deleted"), false);

    // An empty 201 or 204 counts as success, though here too the backend stores nothing.
    for (int status : {201, 204}) {
        backend.failNext("POST", "/rest/v1/jobs", 1, status, "");
        EXPECT_NO_THROW(client->insertJob(file.id, "ingest")) << status;
    }
    client->insertJob(file.id, "ingest"); // the backend's own empty 201
    client->markFileDeleted(file.id);     // and its empty 204
    // The single job comes from the real insert, which shows the two faked empty answers wrote
    // nothing.
    EXPECT_EQ(backend.jobsForFile(file.id).size(), 1u);
    EXPECT_EQ(backend.file(file.id)->at("is_deleted"), true);
}

} // namespace
} // namespace tarnwell::testing
