// The emulator over real HTTP on loopback.
#include "BackendEmulator.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fixture's one account. It is created before the server starts, and signIn(), upsertFile()
// and insertJob() all act as this account through userId.
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";

// Each test gets a fresh emulator holding that one confirmed account, already serving on an
// ephemeral port. The helpers send requests that carry the anon key and, when a token is given, a
// bearer.
class EmulatorTest : public ::testing::Test {
protected:
  // Options are taken here so that ReuseIntervalTest and BackgroundWorkerTest can change them.
  // addUser() needs no HTTP, so it runs before start(). If the port cannot be bound, start()
  // throws and the test fails during construction.
  explicit EmulatorTest(BackendOptions options = {}) : backend(std::move(options)) {
    userId = backend.addUser(kEmail, kPassword);
    backend.start();
  }

  // Each helper call builds its own client. The 10 s read timeout makes a request that never gets
  // an answer fail instead of blocking the test.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", backend.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  // apikey is always added because every known route answers 401 without it. Authorization is
  // added only for a non-empty token, so an empty token makes the request as the anonymous role.
  httplib::Headers headers(const std::string& accessToken = {}, httplib::Headers extra = {}) const {
    extra.emplace("apikey", backend.anonKey());
    if (!accessToken.empty()) extra.emplace("Authorization", "Bearer " + accessToken);
    return extra;
  }

  // The body is serialized JSON sent as application/json, which table writes require; any other
  // content type gets 415.
  httplib::Result post(const std::string& target, const json& body, const std::string& token = {},
                       httplib::Headers extra = {}) {
    return client().Post(target.c_str(), headers(token, std::move(extra)), body.dump(), "application/json");
  }

  httplib::Result get(const std::string& target, const std::string& token, httplib::Headers extra = {}) {
    return client().Get(target.c_str(), headers(token, std::move(extra)));
  }

  // Each call is one password grant over HTTP. It is counted in stats().passwordGrants and logged
  // under POST /auth/v1/token.
  json signIn() {
    auto res = post("/auth/v1/token?grant_type=password", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body);
  }

  // The body is parsed and returned whatever the status, so callers can inspect error answers such
  // as "msg". The status check prints the body when it fails.
  json refresh(const std::string& refreshToken, int expectedStatus = 200) {
    auto res = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refreshToken}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expectedStatus) << res->body;
    return json::parse(res->body);
  }

  // The three on_conflict columns plus merge-duplicates make a repeated call with the same key
  // update the existing row instead of getting 409. return=representation gives 201 with an array
  // of the selected columns, so at(0) is the single row.
  json upsertFile(const std::string& token, const std::string& key, const std::string& sha) {
    auto res = post("/rest/v1/files?on_conflict=user_id,storage_bucket,storage_key&select=id,sha256,ingested_sha256",
                    {{"user_id", userId},
                     {"path", key},
                     {"storage_bucket", "files"},
                     {"storage_key", key},
                     {"bytes", 3},
                     {"mime", "text/plain"},
                     {"sha256", sha},
                     {"is_deleted", false},
                     {"ingest_error", nullptr}},
                    token, {{"Prefer", "resolution=merge-duplicates,return=representation"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
    return json::parse(res->body).at(0);
  }

  // Without Prefer return=representation the answer is 201 with an empty body. file_id must name
  // an existing file because enforceForeignKeys defaults to true. ASSERT_TRUE here returns only
  // from this helper, not from the test.
  void insertJob(const std::string& token, const std::string& fileId, const std::string& kind = "ingest") {
    auto res = post("/rest/v1/jobs", {{"user_id", userId}, {"file_id", fileId}, {"kind", kind}, {"payload", json::object()}},
                    token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201) << res->body;
  }

  std::int64_t count(const std::string& token, const std::string& status) {
    auto res = get("/rest/v1/jobs?status=eq." + status, token,
                   {{"Prefer", "count=exact"}, {"Range-Unit", "items"}, {"Range", "0-0"}});
    // 206 comes back when fewer rows are returned than the total, such as 1 of 3. A total of 0 or
    // 1 returns every row, so the status is 200.
    EXPECT_TRUE(res && (res->status == 200 || res->status == 206));
    const auto range = res->get_header_value("Content-Range");
    return std::stoll(range.substr(range.rfind('/') + 1));
  }

  BackendEmulator backend;
  std::string userId;
};

// Only the first sign-in below succeeds. The wrong password, the e-mail with a leading space (the
// e-mail is not trimmed), the unknown grant and the missing bearer all fail and add nothing to
// passwordGrants.
TEST_F(EmulatorTest, PasswordGrantAndCurrentUser) {
  const json session = signIn();
  EXPECT_FALSE(session["access_token"].get<std::string>().empty());
  EXPECT_FALSE(session["refresh_token"].get<std::string>().empty());
  EXPECT_EQ(session["user"]["id"], userId);
  EXPECT_EQ(session["user"]["email"], kEmail);

  auto me = get("/auth/v1/user", session["access_token"]);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["id"], userId);

  EXPECT_EQ(post("/auth/v1/token?grant_type=password", {{"email", kEmail}, {"password", "wrong"}})->status, 400);
  EXPECT_EQ(post("/auth/v1/token?grant_type=password", {{"email", std::string(" ") + kEmail}, {"password", kPassword}})
                ->status,
            400);
  EXPECT_EQ(post("/auth/v1/token?grant_type=magic", {{"email", kEmail}})->status, 400);
  EXPECT_EQ(get("/auth/v1/user", "")->status, 401);
  EXPECT_EQ(backend.stats().passwordGrants, 1);
}

// A valid bearer does not make up for a missing apikey. With the right key, an unknown route gets
// 404 rather than 401.
TEST_F(EmulatorTest, EveryRequestNeedsTheApiKey) {
  const json session = signIn();
  auto missing = client().Get("/rest/v1/files", {{"Authorization", "Bearer " + session["access_token"].get<std::string>()}});
  EXPECT_EQ(missing->status, 401);
  auto wrong = client().Get("/auth/v1/user", {{"apikey", "other"}});
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(get("/rest/v1/nope", session["access_token"])->status, 404);
}

// With refreshReuseInterval 0, any reuse of a spent token is refused. With revokeFamilyOnReuse
// true, that reuse also revokes the token that replaced it.
TEST_F(EmulatorTest, RefreshTokensRotateAndAreSingleUse) {
  const json first = signIn();
  const json second = refresh(first["refresh_token"]);
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  EXPECT_EQ(second["user"]["id"], userId);
  EXPECT_FALSE(backend.refreshTokenIsActive(first["refresh_token"]));
  EXPECT_TRUE(backend.refreshTokenIsActive(second["refresh_token"]));

  // Presenting the spent token again is refused and, as reuse detection, ends the whole session.
  const json reused = refresh(first["refresh_token"], 400);
  EXPECT_EQ(reused["msg"], "Invalid Refresh Token: Already Used");
  EXPECT_FALSE(backend.refreshTokenIsActive(second["refresh_token"]));
  // This is refused because the reuse revoked the session, not because the token was used. The
  // three rejections counted below are the reuse, this revoked token and the never-issued one.
  // Only the first is a reuse.
  refresh(second["refresh_token"], 400);
  refresh("never-issued", 400);

  const BackendStats stats = backend.stats();
  EXPECT_EQ(stats.refreshGrants, 1);
  EXPECT_EQ(stats.rejectedRefreshes, 3);
  EXPECT_EQ(stats.reusedRefreshTokens, 1);

  // A refresh answer can leave out the user.
  backend.setRefreshAnswerIncludesUser(false);
  // A fresh sign-in is needed because the earlier session's refresh tokens were all revoked.
  const json third = refresh(signIn()["refresh_token"]);
  EXPECT_FALSE(third.contains("user"));
}

// A 10 s reuse window, long enough that the second presentation below always falls inside it.
class ReuseIntervalTest : public EmulatorTest {
protected:
  static BackendOptions withInterval() {
    BackendOptions options;
    options.refreshReuseInterval = 10s;
    return options;
  }
  ReuseIntervalTest() : EmulatorTest(withInterval()) {}
};

TEST_F(ReuseIntervalTest, AReuseWithinTheIntervalGetsTheCurrentToken) {
  const json first = signIn();
  const json second = refresh(first["refresh_token"]);
  // Inside the window the spent token is answered with the session's current refresh token.
  // Nothing is revoked, so the second token stays active.
  const json again = refresh(first["refresh_token"]);
  EXPECT_EQ(again["refresh_token"], second["refresh_token"]);
  EXPECT_TRUE(backend.refreshTokenIsActive(second["refresh_token"]));
}

// expireAllAccessTokens() affects only tokens issued so far. Each of the three routes answers 401,
// and each such answer counts in unauthorizedAnswers.
TEST_F(EmulatorTest, ExpiredAccessTokensAreAnswered401Everywhere) {
  const json session = signIn();
  const std::string token = session["access_token"];
  backend.expireAllAccessTokens();
  EXPECT_EQ(get("/auth/v1/user", token)->status, 401);
  EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 401);
  // A storage upload with an expired bearer gets 401. The same upload with no bearer gets 403, as
  // the upload test shows.
  EXPECT_EQ(client().Post("/storage/v1/object/files/a.txt", headers(token), "x", "text/plain")->status, 401);
  EXPECT_EQ(backend.stats().unauthorizedAnswers, 3);

  // Tokens issued afterwards work; the refresh token survived.
  const json fresh = refresh(session["refresh_token"]);
  EXPECT_EQ(get("/auth/v1/user", fresh["access_token"])->status, 200);
  // expireAccessToken() affects that one token only.
  backend.expireAccessToken(fresh["access_token"]);
  EXPECT_EQ(get("/auth/v1/user", fresh["access_token"])->status, 401);
}

// Default SignUpMode::Session returns a usable session straight away. ConfirmationRequired returns
// a null session and blocks password sign-in until confirmUser().
TEST_F(EmulatorTest, SignUpAnswersWithOrWithoutSession) {
  auto res = post("/auth/v1/signup", {{"email", "new@example.com"}, {"password", "secret1"}});
  ASSERT_EQ(res->status, 200);
  json body = json::parse(res->body);
  EXPECT_EQ(body["user"]["email"], "new@example.com");
  EXPECT_FALSE(body["session"]["access_token"].get<std::string>().empty());
  EXPECT_FALSE(body["session"]["refresh_token"].get<std::string>().empty());
  EXPECT_EQ(get("/auth/v1/user", body["session"]["access_token"])->status, 200);

  backend.setSignUpMode(SignUpMode::ConfirmationRequired);
  res = post("/auth/v1/signup", {{"email", "later@example.com"}, {"password", "secret1"}});
  body = json::parse(res->body);
  EXPECT_TRUE(body["session"].is_null());
  EXPECT_EQ(body["user"]["email"], "later@example.com");
  EXPECT_EQ(post("/auth/v1/token?grant_type=password", {{"email", "later@example.com"}, {"password", "secret1"}})->status,
            400);
  backend.confirmUser("later@example.com");
  EXPECT_EQ(post("/auth/v1/token?grant_type=password", {{"email", "later@example.com"}, {"password", "secret1"}})->status,
            200);

  // Three signup refusals: kEmail is taken because the fixture created it (422); "123" is under 6
  // characters (422); an address without '@' form is malformed (400).
  EXPECT_EQ(post("/auth/v1/signup", {{"email", kEmail}, {"password", "secret1"}})->status, 422);
  EXPECT_EQ(post("/auth/v1/signup", {{"email", "x@example.com"}, {"password", "123"}})->status, 422);
  EXPECT_EQ(post("/auth/v1/signup", {{"email", "not-an-address"}, {"password", "secret1"}})->status, 400);
}

TEST_F(EmulatorTest, RowsBelongToTheirOwner) {
  const std::string mine = signIn()["access_token"];
  upsertFile(mine, "user-a/k1", "s1");
  // Adding an account while the server runs is allowed. issueSession() creates a session without
  // HTTP, so it adds nothing to passwordGrants or the request log.
  backend.addUser("eve@example.com", "password1");
  const std::string theirs = backend.issueSession("eve@example.com").accessToken;

  EXPECT_EQ(get("/rest/v1/files?select=id", theirs)->body, "[]");
  EXPECT_EQ(get("/rest/v1/files?select=id", "")->body, "[]");  // anonymous role
  // The bearer belongs to eve, but the row names the fixture's user. Writing a row for another
  // user is 403.
  auto res = post("/rest/v1/files", {{"user_id", userId}, {"storage_bucket", "files"}, {"storage_key", "x"}}, theirs);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(get("/rest/v1/files?select=id", mine)->status, 200);
  EXPECT_EQ(json::parse(get("/rest/v1/files?select=id", mine)->body).size(), 1u);
}

// /dashboard is served without the apikey check. Row text is HTML-escaped, and every account gets
// its own section in the order the accounts were added, including eve, who has no rows.
TEST_F(EmulatorTest, DashboardPageListsEachAccountsFilesAndJobs) {
  const std::string token = signIn()["access_token"];
  const json file = upsertFile(token, "notes/<draft> & plan.md", "s1");
  insertJob(token, file["id"]);
  backend.addUser("eve@example.com", "password1");

  auto page = client().Get("/dashboard");  // a browser sends no key
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("Local emulator dashboard"), std::string::npos);
  EXPECT_NE(page->body.find("notes/&lt;draft&gt; &amp; plan.md"), std::string::npos);
  EXPECT_EQ(page->body.find("<draft>"), std::string::npos);
  EXPECT_NE(page->body.find("<td>queued</td>"), std::string::npos);
  // Each account under its own heading, the one without rows included.
  EXPECT_LT(page->body.find(kEmail), page->body.find("eve@example.com"));
  EXPECT_NE(page->body.find("No files yet."), std::string::npos);
  EXPECT_EQ(client().Post("/dashboard", "", "text/plain")->status, 405);
}

TEST_F(EmulatorTest, CountsOverHttpKeepTheRangeHeader) {
  const std::string token = signIn()["access_token"];
  EXPECT_EQ(count(token, "queued"), 0);
  // The keys k0, k1 and k2 are distinct, so each upsert creates a new file, and each file gets one
  // queued job.
  for (int i = 0; i < 3; ++i) insertJob(token, upsertFile(token, "k" + std::to_string(i), "s")["id"]);

  auto res = get("/rest/v1/jobs?status=eq.queued", token,
                 {{"Prefer", "count=exact"}, {"Range-Unit", "items"}, {"Range", "0-0"}});
  // One row returned out of a total of 3 gives 206 and "0-0/3".
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "0-0/3");
  EXPECT_EQ(json::parse(res->body).size(), 1u);
  const auto logged = backend.requests("GET", "/rest/v1/jobs").back();
  // header() matches names without regard to case, so "range" finds the "Range" header that was
  // sent.
  EXPECT_EQ(logged.header("range"), "0-0");
  EXPECT_EQ(logged.header("Range-Unit"), "items");
}

// The storage path is percent-decoded exactly once. %20 becomes a space and %2B a plus, and %25
// becomes a literal '%' that is not decoded again together with the 'c' after it. The bucket
// segment is not part of the object name.
TEST_F(EmulatorTest, UploadsDecodeTheKeyAndHonourUpsert) {
  const std::string token = signIn()["access_token"];
  const std::string encoded = "/storage/v1/object/files/user-1/%E6%97%A5%E6%9C%AC%E8%AA%9E/a%20b%25c%2Bd.txt";
  httplib::Headers extra = {{"x-upsert", "true"}, {"cache-control", "max-age=3600"}};
  auto res = client().Post(encoded.c_str(), headers(token, extra), "abc", "text/plain");
  ASSERT_EQ(res->status, 200) << res->body;
  const auto object = backend.object("user-1/日本語/a b%c+d.txt");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->bytes, "abc");
  EXPECT_EQ(object->contentType, "text/plain");
  EXPECT_EQ(object->cacheControl, "max-age=3600");
  EXPECT_EQ(object->upsertHeader, "true");
  EXPECT_EQ(object->ownerId, userId);

  // Replaced under x-upsert, refused without it; an empty body is a valid object.
  res = client().Post(encoded.c_str(), headers(token, extra), "", "text/plain");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(backend.object("user-1/日本語/a b%c+d.txt")->size, 0u);
  EXPECT_EQ(backend.object("user-1/日本語/a b%c+d.txt")->writes, 2);
  res = client().Post(encoded.c_str(), headers(token), "zzz", "text/plain");
  EXPECT_EQ(res->status, 409);

  EXPECT_EQ(client().Post("/storage/v1/object/other/k", headers(token, extra), "x", "text/plain")->status, 404);
  EXPECT_EQ(client().Post("/storage/v1/object/files/k", headers("", extra), "x", "text/plain")->status, 403);
  // Only the two 200 answers count as uploads. The 409, 404 and 403 answers do not.
  EXPECT_EQ(backend.stats().uploads, 2);
}

// Two files, each with an ingest job, plus a delete job for the good file. The rule for "bad"
// makes that file's ingest job fail even though the mode is Done.
TEST_F(EmulatorTest, WorkerIngestsOrFailsQueuedJobs) {
  const std::string token = signIn()["access_token"];
  const json good = upsertFile(token, "good", "s1");
  const json bad = upsertFile(token, "bad", "s2");
  insertJob(token, good["id"]);
  insertJob(token, bad["id"]);
  insertJob(token, good["id"], "delete");
  backend.failIngestForKey("bad", "Unsupported content");
  EXPECT_EQ(count(token, "queued"), 3);

  // One pass handles all three queued jobs: the good ingest and the delete end as done, and the
  // bad ingest ends as error.
  EXPECT_EQ(backend.runWorker(), 3);
  EXPECT_EQ(count(token, "queued"), 0);
  EXPECT_EQ(count(token, "error"), 1);
  const json goodRow = *backend.file(good["id"]);
  EXPECT_EQ(goodRow["ingested_sha256"], "s1");
  EXPECT_TRUE(goodRow["ingested_at"].is_string());
  const json badRow = *backend.file(bad["id"]);
  EXPECT_TRUE(badRow["ingested_sha256"].is_null());
  EXPECT_EQ(badRow["ingest_error"], "Unsupported content");
  const json failedJob = backend.jobsForFile(bad["id"]).at(0);
  EXPECT_EQ(failedJob["status"], "error");
  EXPECT_EQ(failedJob["error"], "Unsupported content");
  // attempts starts at 0 for an inserted job, and the Error outcome adds 1.
  EXPECT_EQ(failedJob["attempts"], 1);

  // An upsert of the same content keeps what was ingested.
  EXPECT_EQ(upsertFile(token, "good", "s1")["ingested_sha256"], "s1");

  // Setting a failed job back to queued has it taken again.
  backend.failIngestForKey("bad", "");
  // The in.(...) filter selects the one failed job. return=minimal gives 204 with no body.
  auto res = client().Patch(("/rest/v1/jobs?id=in.(" + failedJob["id"].get<std::string>() + ")").c_str(),
                            headers(token, {{"Prefer", "return=minimal"}}),
                            json({{"status", "queued"}, {"attempts", 0}, {"error", nullptr}}).dump(),
                            "application/json");
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(count(token, "queued"), 1);
  // The explicit mode overrides the configured Done for this one pass only, and it leaves the job
  // in running.
  backend.runWorker(WorkerMode::Running);
  EXPECT_EQ(count(token, "running"), 1);
}

// A background worker runs every 10 ms in Error mode with its own error text, so jobs fail without
// any runWorker() call.
class BackgroundWorkerTest : public EmulatorTest {
protected:
  static BackendOptions withWorker() {
    BackendOptions options;
    options.worker = WorkerMode::Error;
    options.workerInterval = 10ms;
    options.workerError = "Parser crashed";
    return options;
  }
  BackgroundWorkerTest() : EmulatorTest(withWorker()) {}
};

TEST_F(BackgroundWorkerTest, TakesJobsOnItsOwn) {
  const std::string token = signIn()["access_token"];
  insertJob(token, upsertFile(token, "k", "s")["id"]);
  // This waits until no job is queued. The job fails with workerError, because no failIngestForKey
  // rule applies here.
  ASSERT_TRUE(backend.waitForWorkerIdle(5s));
  EXPECT_EQ(backend.jobs().at(0)["error"], "Parser crashed");
}

TEST_F(EmulatorTest, FaultsReplaceAnswersForTheNextRequests) {
  const std::string token = signIn()["access_token"];
  // Matching uses method and path prefix, so GET on /rest/v1/files passes through unaffected. Only
  // the next two jobs requests get 500; the third is handled normally.
  backend.failNext("GET", "/rest/v1/jobs", 2, 500);
  EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 200);  // another route
  EXPECT_EQ(get("/rest/v1/jobs?select=id", token)->status, 500);
  EXPECT_EQ(get("/rest/v1/jobs?select=id", token)->status, 500);
  EXPECT_EQ(get("/rest/v1/jobs?select=id", token)->status, 200);
  EXPECT_EQ(backend.pendingFaults(), 0u);

  // A malformed body with a success status.
  backend.failNext("POST", "/rest/v1/files", 1, 201, "[]");
  auto res = post("/rest/v1/files?on_conflict=user_id,storage_bucket,storage_key",
                  {{"user_id", userId}, {"storage_bucket", "files"}, {"storage_key", "x"}}, token);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "[]");
  EXPECT_EQ(backend.fileCount(), 0u);  // not handled

  // Only the count of errors, through the query; the real answer with its header taken away.
  Fault fault;
  fault.method = "GET";
  fault.pathPrefix = "/rest/v1/jobs";
  fault.queryContains = "status=eq.error";
  fault.passThrough = true;
  fault.removeHeaders = {"Content-Range"};
  backend.injectFault(fault);
  res = get("/rest/v1/jobs?status=eq.queued", token, {{"Prefer", "count=exact"}});
  EXPECT_TRUE(res->has_header("Content-Range"));
  res = get("/rest/v1/jobs?status=eq.error", token, {{"Prefer", "count=exact"}});
  // No job has status error, so zero rows of a total of zero gives 200, not 206.
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_EQ(res->body, "[]");

  // A connection cut in the middle of the body is a transport failure.
  Fault drop;
  drop.pathPrefix = "/auth/v1/user";
  drop.passThrough = true;
  drop.dropConnection = true;
  backend.injectFault(drop);
  auto cut = get("/auth/v1/user", token);
  EXPECT_TRUE(!cut || cut->body.size() < 20);
  EXPECT_EQ(get("/auth/v1/user", token)->status, 200);

  // Faults count toward the log with the status answered.
  EXPECT_EQ(backend.requests("GET", "/rest/v1/jobs").front().status, 500);
  // Five faulted answers in total: two 500s, the 201, the header removal and the drop.
  EXPECT_EQ(backend.stats().injectedFaults, 5);

  // A count of -1 keeps the fault matching every request until clearFaults().
  backend.failNext("", "/", -1, 503);
  auto refused = get("/auth/v1/user", token);
  EXPECT_EQ(refused->status, 503);
  // The HTTP date format in the Date header always has 29 characters.
  EXPECT_EQ(refused->get_header_value("Date").size(), 29u);  // as every answer does, an injected one too
  EXPECT_EQ(get("/auth/v1/user", token)->status, 503);
  backend.clearFaults();
  EXPECT_EQ(get("/auth/v1/user", token)->status, 200);
}

// The hook hears of each request as it arrives and once it is handled; a
// request it drops on arrival is neither handled nor answered.
TEST_F(EmulatorTest, TheRequestHookSeesEachRequestAndMayDropIt) {
  // Signing in happens before the hook is installed, so the sign-in is not recorded in seen.
  const std::string token = signIn()["access_token"];
  std::vector<std::pair<RequestStage, std::string>> seen;
  std::mutex mutex;
  // The hook runs on server threads, so seen is guarded by the mutex.
  backend.setRequestHook([&](const RequestEvent& event) {
    std::lock_guard lock(mutex);
    seen.emplace_back(event.stage, event.method + " " + event.path + " " + std::to_string(event.status) +
                                       (event.faulted ? " faulted" : ""));
    // Because of the && order, the body is read only at Arrived and only for a POST. Returning
    // true drops the request unhandled, with no answer.
    return event.stage == RequestStage::Arrived && event.method == "POST" && event.body->find("dropped") != std::string::npos;
  });
  auto res = post("/rest/v1/files?on_conflict=user_id,storage_bucket,storage_key",
                  {{"user_id", userId}, {"storage_bucket", "files"}, {"storage_key", "dropped"}}, token);
  // The dropped POST gets no answer and no Applied event, and no row is written.
  EXPECT_FALSE(res);
  EXPECT_EQ(backend.fileCount(), 0u);
  // A fault without passThrough is not handled, so this GET shows up only at Arrived, marked
  // faulted.
  backend.failNext("GET", "/rest/v1/jobs", 1, 500);
  EXPECT_EQ(get("/rest/v1/jobs?select=id", token)->status, 500);
  EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 200);
  backend.setRequestHook(nullptr);
  EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 200);
  // Status is 0 at every Arrived event. Only the handled files GET has an Applied event, with 200.
  const std::vector<std::pair<RequestStage, std::string>> expected{
      {RequestStage::Arrived, "POST /rest/v1/files 0"},
      {RequestStage::Arrived, "GET /rest/v1/jobs 0 faulted"},
      {RequestStage::Arrived, "GET /rest/v1/files 0"},
      {RequestStage::Applied, "GET /rest/v1/files 200"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(EmulatorTest, DelaysHoldOneRequestWithoutBlockingOthers) {
  const std::string token = signIn()["access_token"];
  // A count of 1 delays only the first matching request.
  backend.delay("GET", "/rest/v1/files", 1500ms, 1);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point slowDone;
  std::thread slow([&] {
    EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 200);
    slowDone = std::chrono::steady_clock::now();
  });
  // The pause gives the slow request time to arrive first. The jobs request must still finish
  // before it, which shows that a delayed request does not hold up others.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get("/rest/v1/jobs?select=id", token)->status, 200);
  const auto fastDone = std::chrono::steady_clock::now();
  slow.join();
  EXPECT_LT(fastDone, slowDone);
  EXPECT_GE(slowDone - started, 1500ms);
  EXPECT_EQ(get("/rest/v1/files?select=id", token)->status, 200);  // the delay was used up
}

TEST_F(EmulatorTest, ThrottledTransfersKeepBytesFlowing) {
  const std::string token = signIn()["access_token"];
  Fault slow;
  slow.pathPrefix = "/storage/v1/object/";
  slow.passThrough = true;
  // A 10000-byte upload read at 20000 bytes per second takes about half a second, so the 400 ms
  // lower bound leaves some slack.
  slow.bytesPerSecond = 20000;
  backend.injectFault(slow);
  const auto started = std::chrono::steady_clock::now();
  auto res = client().Post("/storage/v1/object/files/slow.bin", headers(token, {{"x-upsert", "true"}}),
                           std::string(10000, 'x'), "application/octet-stream");
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(backend.object("slow.bin")->size, 10000u);
}

TEST_F(EmulatorTest, TableWritesMustBeJson) {
  const std::string token = signIn()["access_token"];
  // A form-encoded body is refused with 415 before the table is touched.
  auto res = client().Post("/rest/v1/jobs", headers(token), "kind=ingest", "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 415);
  res = post("/rest/v1/jobs", {{"user_id", userId}, {"file_id", "missing"}, {"kind", "ingest"}}, token);
  EXPECT_EQ(res->status, 409);  // the file must exist
  // A row with no file_id and kind "reindex" is refused with 400.
  res = post("/rest/v1/jobs", {{"user_id", userId}, {"kind", "reindex"}}, token);
  EXPECT_EQ(res->status, 400);
  // None of the three writes stored a row.
  EXPECT_EQ(backend.jobCount(), 0u);
}

TEST_F(EmulatorTest, RequestLogKeepsQueryOrderHeadersAndBodies) {
  const std::string token = signIn()["access_token"];
  get("/rest/v1/files?select=id%2Cpath&storage_key=eq.a%26b%3Dc%2Bd&limit=1", token);
  const RecordedRequest r = backend.requests("GET", "/rest/v1/files").back();
  EXPECT_EQ(r.queryNames(), (std::vector<std::string>{"select", "storage_key", "limit"}));
  EXPECT_EQ(r.queryItem("storage_key"), "eq.a&b=c+d");
  // rawQuery keeps the encoding as received, while queryItem() returns decoded values.
  EXPECT_EQ(r.rawQuery, "select=id%2Cpath&storage_key=eq.a%26b%3Dc%2Bd&limit=1");
  EXPECT_EQ(r.header("authorization"), "Bearer " + token);
  EXPECT_EQ(r.userId, userId);
  // The logged body equals what post() sent, because post() sends body.dump() of the same object.
  EXPECT_EQ(backend.requests("POST", "/auth/v1/token").back().body,
            json({{"email", kEmail}, {"password", kPassword}}).dump());
  backend.clearRequests();
  EXPECT_EQ(backend.requestCount("", "/"), 0u);
}

TEST_F(EmulatorTest, KeepAliveConnectionsServeManyRequestsAndLetGoOnStop) {
  // This client keeps one connection open across its three requests. signIn() goes through a
  // separate helper client, so the log's first entry belongs to another connection.
  httplib::Client c("127.0.0.1", backend.port());
  c.set_keep_alive(true);
  const std::string token = signIn()["access_token"];
  const httplib::Headers auth = headers(token);
  ASSERT_EQ(c.Post("/storage/v1/object/files/k", headers(token, {{"x-upsert", "true"}}), std::string(100000, 'z'),
                   "text/plain")->status, 200);
  ASSERT_EQ(c.Get("/rest/v1/jobs?status=eq.queued", headers(token, {{"Prefer", "count=exact"}, {"Range", "0-0"}}))
                ->get_header_value("Content-Range"), "*/0");
  ASSERT_EQ(c.Get("/auth/v1/user", auth)->status, 200);
  const auto log = backend.requests();
  ASSERT_EQ(log.size(), 4u);
  // The upload and the last GET come from the same client port, so they used the same connection.
  EXPECT_EQ(log[1].remotePort, log[3].remotePort);
  EXPECT_EQ(log[1].header("range"), std::nullopt);
  EXPECT_EQ(log[2].header("range"), "0-0");
  EXPECT_EQ(backend.object("k")->size, 100000u);

  const auto started = std::chrono::steady_clock::now();
  backend.stop();  // while the connection idles: no wait for the 5 s idle limit
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(EmulatorTest, ConcurrentClientsAndRestart) {
  const json session = signIn();
  const std::string token = session["access_token"];
  std::vector<std::thread> threads;
  // Eight threads each create ten distinct keys with a job, giving 80 files and 80 jobs.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const json row = upsertFile(token, "t" + std::to_string(t) + "-" + std::to_string(i), "s");
        insertJob(token, row["id"]);
        count(token, "queued");
      }
    });
  }
  // This worker runs alongside the writers and may miss jobs that are inserted after its last
  // pass.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) backend.runWorker();
  });
  for (auto& thread : threads) thread.join();
  // One final pass takes whatever the concurrent worker missed, so no job remains queued.
  backend.runWorker();
  EXPECT_EQ(count(token, "queued"), 0);
  EXPECT_EQ(count(token, "done"), 80);
  EXPECT_EQ(backend.fileCount(), 80u);
  EXPECT_EQ(backend.jobCount(), 80u);

  // State and the port outlive a restart.
  const int port = backend.port();
  // Stopping keeps all state. A new start() binds the port it had, so the old token and the 80
  // rows are still served.
  backend.stop();
  EXPECT_FALSE(backend.running());
  backend.start();
  EXPECT_EQ(backend.port(), port);
  EXPECT_EQ(get("/auth/v1/user", token)->status, 200);
  EXPECT_EQ(json::parse(get("/rest/v1/files?select=id", token)->body).size(), 80u);
}

TEST_F(EmulatorTest, APortInUseIsRefusedUntilItsListenerStops) {
  signIn();  // leaves a closed connection behind on the port
  const int port = backend.port();
  BackendOptions same;
  same.port = port;
  BackendEmulator second(same);
  // The second emulator cannot bind a port the first one is still listening on. start() throws
  // with "already in use", and the emulator does not run.
  try {
    second.start();
    ADD_FAILURE() << "two emulators listen on port " << port;
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("already in use"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(second.running());
  EXPECT_EQ(get("/auth/v1/user", signIn()["access_token"])->status, 200);
  // Two token POSTs: the sign-in at the top of the test and the one in the line above.
  EXPECT_EQ(backend.requestCount("POST", "/auth/v1/token"), 2u);

  // Once the first listener stops, the second emulator can bind the same port.
  backend.stop();
  second.start();
  EXPECT_EQ(second.port(), port);
}

}  // namespace
}  // namespace tarnwell::testing
