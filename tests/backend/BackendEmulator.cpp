#include "BackendEmulator.hpp"

#include "BackendAuth.hpp"
#include "BackendServer.hpp"
#include "BackendTables.hpp"
#include "BackendUtil.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarnwell::testing {

using nlohmann::json;
using namespace detail;

// Only the exact lowercase names are accepted; "Done", "" or any other text gives nullopt.
std::optional<WorkerMode> parseWorkerMode(const std::string& text) {
  if (text == "off") return WorkerMode::Off;
  if (text == "done") return WorkerMode::Done;
  if (text == "error") return WorkerMode::Error;
  if (text == "running") return WorkerMode::Running;
  return std::nullopt;
}

// Inverse of parseWorkerMode; the return after the switch is reached only by a value outside the
// four enumerators.
std::string toString(WorkerMode mode) {
  switch (mode) {
    case WorkerMode::Off: return "off";
    case WorkerMode::Done: return "done";
    case WorkerMode::Error: return "error";
    case WorkerMode::Running: return "running";
  }
  return "off";
}

// Header names match case-insensitively, and when a header is repeated the first occurrence wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Unlike header(), names match exactly and case-sensitively; the first occurrence of a repeated
// name wins.
std::optional<std::string> RecordedRequest::queryItem(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Names come in request order, with duplicates kept, so "a=1&a=2" gives two "a" entries.
std::vector<std::string> RecordedRequest::queryNames() const {
  std::vector<std::string> names;
  for (const auto& item : query) names.push_back(item.first);
  return names;
}

namespace {

// One answer before it is written to the connection.
struct Answer {
  // Handlers that build an Answer directly get 200 unless they set another status.
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, writeAnswer sends only half the body and then fails the write, so the client sees a
  // connection cut mid-body.
  bool dropConnection = false;
};

// Dumps compact JSON with the replace error handler, so invalid UTF-8 inside a string becomes a
// replacement character instead of throwing out of the request.
Answer jsonAnswer(int status, const json& body) {
  Answer answer;
  answer.status = status;
  answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return answer;
}

// Auth errors carry the status as a number under "code"; e.g. (400, "bad_json", …) gives
// {"code":400,"error_code":"bad_json","msg":…}.
Answer authError(int status, const std::string& errorCode, const std::string& message) {
  return jsonAnswer(status, {{"code", status}, {"error_code", errorCode}, {"msg", message}});
}

// Storage errors carry the status as a string, e.g. 404 becomes "statusCode":"404".
Answer storageError(int status, const std::string& error, const std::string& message) {
  return jsonAnswer(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// An empty wanted method matches every method and methods compare case-insensitively; the path
// only has to start with the prefix, so ("", "/storage/v1/object/") matches POST
// /storage/v1/object/files/a.txt.
bool matchesRoute(const std::string& wantedMethod, const std::string& prefix, const std::string& method,
                  const std::string& path) {
  return (wantedMethod.empty() || iequals(wantedMethod, method)) && startsWith(path, prefix);
}

// Every upload route starts with this prefix; route() sends matching paths to upload() and
// upload() strips it from the raw path.
constexpr const char* storagePrefix = "/storage/v1/object/";
constexpr const char* dashboardPath = "/dashboard";

// Escapes the five characters that matter in HTML text and attributes; reserve() is only a lower
// bound, since each escape grows the string.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A rendered cell as page text: strings as they are, null as a dash.
std::string cellText(const json& value) {
  // Non-string values are dumped as JSON, so 42 shows as "42" and true as "true", while a string
  // shows without quotes.
  if (value.is_null()) return "\u2013";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// auth, files and jobs are handed the random member, which is declared before them and so is
// constructed first; moving its declaration below them would hand them an unconstructed object.
struct BackendEmulator::State {
  explicit State(const BackendOptions& options)
      : auth(AuthStore::Settings{options.accessTokenLifetime, options.refreshReuseInterval,
                                 options.revokeFamilyOnReuse},
             random),
        files("files", fileColumns(), random),
        jobs("jobs", jobColumns(), random),
        signUpMode(options.signUpMode),
        refreshIncludesUser(options.refreshAnswerIncludesUser),
        workerMode(options.worker) {}

  // Column list of the files table; id defaults to a fresh UUID, is_deleted to false, and
  // created_at and updated_at to the current time.
  static std::vector<Column> fileColumns() {
    return {
        {"id", ColumnType::Text, true, ColumnDefault::Uuid, nullptr, false},
        {"user_id", ColumnType::Text, true, ColumnDefault::None, nullptr, false},
        {"storage_bucket", ColumnType::Text, true, ColumnDefault::None, nullptr, false},
        {"storage_key", ColumnType::Text, true, ColumnDefault::None, nullptr, false},
        {"sha256", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"ingested_sha256", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"is_deleted", ColumnType::Bool, false, ColumnDefault::Value, false, false},
        {"path", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"bytes", ColumnType::Int, false, ColumnDefault::None, nullptr, false},
        {"mime", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"ingest_error", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"ingested_at", ColumnType::Timestamp, false, ColumnDefault::None, nullptr, false},
        {"created_at", ColumnType::Timestamp, false, ColumnDefault::Now, nullptr, false},
        {"updated_at", ColumnType::Timestamp, false, ColumnDefault::Now, nullptr, true},
    };
  }

  // Column list of the jobs table; a job inserted with only user_id and kind starts with an empty
  // payload object, status "queued" and attempts 0.
  static std::vector<Column> jobColumns() {
    return {
        {"id", ColumnType::Text, true, ColumnDefault::Uuid, nullptr, false},
        {"user_id", ColumnType::Text, true, ColumnDefault::None, nullptr, false},
        {"file_id", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"kind", ColumnType::Text, true, ColumnDefault::None, nullptr, false},
        {"payload", ColumnType::Json, false, ColumnDefault::Value, json::object(), false},
        {"status", ColumnType::Text, true, ColumnDefault::Value, "queued", false},
        {"attempts", ColumnType::Int, true, ColumnDefault::Value, 0, false},
        {"error", ColumnType::Text, false, ColumnDefault::None, nullptr, false},
        {"created_at", ColumnType::Timestamp, false, ColumnDefault::Now, nullptr, false},
        {"updated_at", ColumnType::Timestamp, false, ColumnDefault::Now, nullptr, true},
    };
  }

  // Indexes and checks are added after State is fully built; the unique index on (user_id,
  // storage_bucket, storage_key) allows one row per user and object, and the constraint names are
  // the ones that appear in conflict errors.
  void setUpTables(bool enforceForeignKeys) {
    files.addUniqueIndex({"id"}, "files_pkey");
    files.addUniqueIndex({"user_id", "storage_bucket", "storage_key"},
                         "files_user_id_storage_bucket_storage_key_key");
    files.addIndex({"user_id"});
    files.addIndex({"user_id", "storage_key"});

    jobs.addUniqueIndex({"id"}, "jobs_pkey");
    jobs.addIndex({"user_id"});
    jobs.addIndex({"user_id", "status"});
    jobs.addIndex({"status"});
    jobs.addIndex({"file_id"});
    // Rejects a jobs row whose kind or status is outside the listed values, with code 23514,
    // PostgreSQL's check-violation code; workOn relies on these same four status values.
    jobs.addCheck([](const Table& table, const std::vector<json>& cells) {
      const json& kind = cells[table.columnIndex("kind")];
      if (kind != "ingest" && kind != "delete") {
        throw RestError(400, "23514", "new row for relation \"jobs\" violates check constraint \"jobs_kind_check\"");
      }
      const json& status = cells[table.columnIndex("status")];
      if (status != "queued" && status != "running" && status != "done" && status != "error") {
        throw RestError(400, "23514",
                        "new row for relation \"jobs\" violates check constraint \"jobs_status_check\"");
      }
    });
    // With foreign keys on, a string file_id must name an existing files row, or the write fails
    // with 409 and code 23503; a null file_id always passes. The lambda captures this, so the
    // files table is read when the check runs, not when it is added.
    if (enforceForeignKeys) {
      jobs.addCheck([this](const Table& table, const std::vector<json>& cells) {
        const json& fileId = cells[table.columnIndex("file_id")];
        if (fileId.is_string() && !files.find(fileId.get<std::string>())) {
          throw RestError(409, "23503",
                          "insert or update on table \"jobs\" violates foreign key constraint \"jobs_file_id_fkey\"",
                          "Key (file_id)=(" + fileId.get<std::string>() + ") is not present in table \"files\".");
        }
      });
    }
  }

  // Guards everything below.
  mutable std::mutex mutex;
  // Declared before auth, files and jobs because their constructors take it by reference.
  Random random;
  AuthStore auth;
  Table files;
  Table jobs;
  std::map<std::pair<std::string, std::string>, StoredObject> objects;  // (bucket, key)
  // Checked in order and only the first match applies; a fault with a positive count is removed
  // when its count reaches zero.
  std::deque<Fault> faults;
  // Appended by serveRequest only when logRequests is on; cleared only by clearRequests.
  std::vector<RecordedRequest> log;
  // Sequence numbers are handed out when a request is logged, not when it arrives, so they follow
  // completion order.
  std::uint64_t nextRequest = 1;
  BackendStats stats;
  SignUpMode signUpMode;
  bool refreshIncludesUser;
  WorkerMode workerMode;
  std::unordered_map<std::string, std::string> ingestFailures;  // storage key -> error
  // Held through a shared_ptr so that serveRequest can copy it under the mutex and call it
  // unlocked; replacing the hook meanwhile does not destroy one that is still running.
  std::shared_ptr<const BackendEmulator::RequestHook> requestHook;
  // Numbers hook events starting from 1; a request only takes a serial while a hook is set.
  std::uint64_t nextHookSerial = 1;

  // Lifecycle.
  std::mutex lifecycle;
  // Owned here so the listen thread can keep a reference to it until stop() resets it.
  std::unique_ptr<ItemRangeServer> server;
  std::thread serverThread;
  std::thread workerThread;
  // Kept across stop(), so a later start() with port 0 in the options binds the same port again.
  int boundPort = 0;
  // Atomic so running() can read it without taking any lock.
  std::atomic<bool> serving{false};
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;  // under stopMutex

  // Waits, unless the emulator is stopped first.
  void interruptibleSleep(std::chrono::milliseconds duration) {
    // A zero or negative duration returns at once, and stop() wakes every sleeper, so throttled
    // bodies and delays cannot hold up shutdown.
    std::unique_lock lock(stopMutex);
    stopSignal.wait_for(lock, duration, [this] { return stopping; });
  }
};

// ---- request handling --------------------------------------------------------

namespace {

// The parsed form of one request, built by serveRequest and read by BackendRequestHandler.
struct Incoming {
  std::string method;
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  QueryItems query;
  // Points at the library's request, which outlives only the current call of serveRequest.
  const httplib::Request* request = nullptr;
  std::string body;
  // Counts every received byte, even when body is left empty for an upload whose bytes are not
  // kept.
  std::uint64_t bodySize = 0;

  std::optional<std::string> header(const std::string& name) const {
    if (!request->has_header(name.c_str())) return std::nullopt;
    return request->get_header_value(name.c_str());
  }
  // Gives every occurrence in order, so two Prefer headers are both passed to parsePrefer.
  std::vector<std::string> headerValues(const std::string& name) const {
    std::vector<std::string> values;
    const auto count = request->get_header_value_count(name.c_str());
    for (std::size_t i = 0; i < count; ++i) values.push_back(request->get_header_value(name.c_str(), i));
    return values;
  }
  std::optional<std::string> queryItem(const std::string& name) const {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  // Joins the already decoded pairs, so [("select","*"),("id","eq.5")] gives "select=*&id=eq.5";
  // fault queryContains and hook events match against this decoded text.
  std::string decodedQuery() const {
    std::string text;
    for (const auto& [k, v] : query) text += (text.empty() ? "" : "&") + k + "=" + v;
    return text;
  }
};

// Who a request speaks for, from its "Authorization" header.
struct Bearer {
  // None: no Authorization header; Anonymous: the anon key used as the token; User: a valid access
  // token; Invalid: anything else, including a header without the "Bearer " prefix.
  enum class Kind { None, Anonymous, User, Invalid } kind = Kind::None;
  std::string userId;
};

}  // namespace

// Built fresh for each request by serveRequest; it holds only references to the shared state and
// the options, and takes the state mutex itself around each access.
class BackendRequestHandler {
public:
  BackendRequestHandler(BackendEmulator::State& state, const BackendOptions& options) : s(state), options(options) {}

  // Checks run in a fixed order: the dashboard before any key, unknown paths get 404 before the
  // key is checked, then the API key, then the bearer, and only then dispatch by path and method.
  // userIdOut is set only for a valid user token and is later written into the request log.
  Answer route(const Incoming& in, std::string& userIdOut) {
    const std::string& p = in.path;
    if (p == dashboardPath) return in.method == "GET" || in.method == "HEAD" ? dashboard() : notAllowed();
    const bool known = p == "/auth/v1/token" || p == "/auth/v1/signup" || p == "/auth/v1/user" ||
                       p == "/rest/v1/files" || p == "/rest/v1/jobs" || startsWith(p, storagePrefix);
    if (!known) return jsonAnswer(404, {{"message", "no Route matched with those values"}});
    // The apikey header takes precedence over an apikey query parameter; a header that is present
    // but empty still counts and then fails the comparison.
    const auto apikey = in.header("apikey") ? in.header("apikey") : in.queryItem("apikey");
    if (!apikey) {
      return jsonAnswer(401, {{"message", "No API key found in request"},
                              {"hint", "No `apikey` request header or url param was found."}});
    }
    if (*apikey != options.anonKey) {
      return jsonAnswer(401, {{"message", "Invalid API key"},
                              {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    }
    // Resolved for every keyed route, but token and signUp never look at it, so an expired bearer
    // does not block a refresh.
    const Bearer bearer = resolveBearer(in);
    if (bearer.kind == Bearer::Kind::User) userIdOut = bearer.userId;

    if (p == "/auth/v1/token") return in.method == "POST" ? token(in) : notAllowed();
    if (p == "/auth/v1/signup") return in.method == "POST" ? signUp(in) : notAllowed();
    if (p == "/auth/v1/user") return in.method == "GET" || in.method == "HEAD" ? user(bearer) : notAllowed();
    if (startsWith(p, "/rest/v1/")) return rest(in, bearer);
    // Every known path not handled above starts with the storage prefix, so only POST and PUT can
    // upload and any other method gets 405.
    return in.method == "POST" || in.method == "PUT" ? upload(in, bearer) : notAllowed();
  }

private:
  static Answer notAllowed() { return jsonAnswer(405, {{"message", "Method Not Allowed"}}); }

  // The page a local run opens as its dashboard: every account with its
  // files and jobs as the emulator holds them. Needs no key, like a page a
  // browser opens.
  Answer dashboard() {
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>Local emulator dashboard</title><style>"
            "body{font-family:sans-serif;margin:2em;color:#1d1d1f}"
            "table{border-collapse:collapse;margin-bottom:1.5em}"
            "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
            "th{background:#f2f2f2}</style></head><body>\n"
            "<h1>Local emulator dashboard</h1>\n"
            "<p>This page is served by the local backend emulator on this computer, not by a hosted "
            "service. It lists the files and jobs of each account the emulator knows. Everything is "
            "kept in memory and is gone when the emulator stops.</p>\n";
    std::lock_guard lock(s.mutex);
    const std::vector<const AuthUser*> users = s.auth.users();
    if (users.empty()) page << "<p>No accounts.</p>\n";
    for (const AuthUser* user : users) {
      page << "<h2>" << htmlEscaped(user->email) << "</h2>\n";
      const auto files = s.files.lookup({{"user_id", user->id}});
      page << "<h3>Files (" << files.size() << ")</h3>\n";
      if (files.empty()) {
        page << "<p>No files yet.</p>\n";
      } else {
        page << "<table><tr><th>Path</th><th>Bytes</th><th>Ingested at</th><th>Ingest error</th>"
                "<th>Deleted</th></tr>\n";
        for (const Row* row : files) {
          const json path = s.files.cell(*row, "path");
          // A row without a path shows its storage key instead, so every file has a readable first
          // cell.
          page << "<tr><td>" << htmlEscaped(cellText(path.is_null() ? s.files.cell(*row, "storage_key") : path))
               << "</td><td>" << htmlEscaped(cellText(s.files.cell(*row, "bytes"))) << "</td><td>"
               << htmlEscaped(cellText(s.files.cell(*row, "ingested_at"))) << "</td><td>"
               << htmlEscaped(cellText(s.files.cell(*row, "ingest_error"))) << "</td><td>"
               << (s.files.cell(*row, "is_deleted") == true ? "yes" : "no") << "</td></tr>\n";
        }
        page << "</table>\n";
      }
      const auto jobs = s.jobs.lookup({{"user_id", user->id}});
      page << "<h3>Jobs (" << jobs.size() << ")</h3>\n";
      if (jobs.empty()) {
        page << "<p>No jobs yet.</p>\n";
      } else {
        page << "<table><tr><th>Kind</th><th>Status</th><th>File</th><th>Attempts</th><th>Error</th>"
                "<th>Created at</th></tr>\n";
        for (const Row* row : jobs) {
          std::string file = "\u2013";
          // The File cell shows the job's file path, the raw id when the file row no longer
          // exists, and a dash when the job has no file_id.
          if (const json id = s.jobs.cell(*row, "file_id"); id.is_string()) {
            const Row* fileRow = s.files.find(id.get<std::string>());
            file = fileRow ? cellText(s.files.cell(*fileRow, "path")) : id.get<std::string>();
          }
          page << "<tr><td>" << htmlEscaped(cellText(s.jobs.cell(*row, "kind"))) << "</td><td>"
               << htmlEscaped(cellText(s.jobs.cell(*row, "status"))) << "</td><td>" << htmlEscaped(file)
               << "</td><td>" << htmlEscaped(cellText(s.jobs.cell(*row, "attempts"))) << "</td><td>"
               << htmlEscaped(cellText(s.jobs.cell(*row, "error"))) << "</td><td>"
               << htmlEscaped(cellText(s.jobs.cell(*row, "created_at"))) << "</td></tr>\n";
        }
        page << "</table>\n";
      }
    }
    page << "</body></html>\n";
    Answer answer;
    answer.body = page.str();
    answer.contentType = "text/html; charset=utf-8";
    return answer;
  }

  // After trimming, the value must start with "Bearer " (any case, one space) and be at least
  // seven characters long: "bearer abc" gives token "abc", while "Basic x" or a bare "Bearer" is
  // Invalid. The anon key is matched before the mutex is taken; only token checking needs the
  // lock.
  Bearer resolveBearer(const Incoming& in) {
    Bearer bearer;
    const auto header = in.header("Authorization");
    if (!header) return bearer;
    const std::string value = trim(*header);
    if (value.size() < 7 || !iequals(value.substr(0, 7), "bearer ")) {
      bearer.kind = Bearer::Kind::Invalid;
      return bearer;
    }
    const std::string token = trim(value.substr(7));
    if (token == options.anonKey) {
      bearer.kind = Bearer::Kind::Anonymous;
      return bearer;
    }
    std::lock_guard lock(s.mutex);
    std::string userId;
    if (s.auth.checkAccessToken(token, userId) == BearerState::Valid) {
      bearer.kind = Bearer::Kind::User;
      bearer.userId = userId;
    } else {
      bearer.kind = Bearer::Kind::Invalid;
    }
    return bearer;
  }

  // Takes the mutex itself, so callers must not hold it, since std::mutex is not recursive;
  // user(), rest() and upload() all call it before locking.
  void countUnauthorized() {
    std::lock_guard lock(s.mutex);
    ++s.stats.unauthorizedAnswers;
  }

  // Reads auth state, so callers hold s.mutex. expires_at divides expiresAt by one million,
  // turning microseconds into whole seconds: 5,000,000 gives 5.
  json sessionJson(const IssuedSession& session, const AuthUser* user, bool includeUser) {
    json out = {{"access_token", session.accessToken},
                {"token_type", "bearer"},
                {"expires_in", s.auth.lifetimeSeconds()},
                {"expires_at", session.expiresAt / 1000000},
                {"refresh_token", session.refreshToken}};
    if (includeUser && user) out["user"] = s.auth.renderUser(*user);
    return out;
  }

  // grant_type comes from the query string, and the body must be a JSON object whatever the grant.
  // A missing grant_type compares unequal to both names and falls through to
  // unsupported_grant_type.
  Answer token(const Incoming& in) {
    const auto grant = in.queryItem("grant_type");
    const json body = json::parse(in.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return authError(400, "bad_json", "Could not parse request body as JSON");
    }
    std::lock_guard lock(s.mutex);
    if (grant == "password") {
      if (!body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
          !body["password"].is_string()) {
        return authError(400, "validation_failed", "missing email or phone");
      }
      AuthUser* user = s.auth.userByEmail(body["email"].get<std::string>());
      if (!user || user->password != body["password"].get<std::string>()) {
        return authError(400, "invalid_credentials", "Invalid login credentials");
      }
      // The password is checked before confirmation, so a wrong password on an unconfirmed account
      // reports invalid credentials, not an unconfirmed email.
      if (!user->confirmed) return authError(400, "email_not_confirmed", "Email not confirmed");
      const IssuedSession session = s.auth.startSession(user->id);
      ++s.stats.passwordGrants;
      return jsonAnswer(200, sessionJson(session, user, true));
    }
    if (grant == "refresh_token") {
      if (!body.contains("refresh_token") || !body["refresh_token"].is_string() ||
          body["refresh_token"].get<std::string>().empty()) {
        ++s.stats.rejectedRefreshes;
        return authError(400, "validation_failed", "refresh_token required");
      }
      // Each outcome has its own counters: Reused is rejected and counted twice, while
      // ReusedWithinInterval is counted as a reuse but then answered exactly like a normal
      // rotation.
      const RefreshOutcome outcome = s.auth.refresh(body["refresh_token"].get<std::string>());
      switch (outcome.kind) {
        case RefreshOutcome::Kind::NotFound:
          ++s.stats.rejectedRefreshes;
          return authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        case RefreshOutcome::Kind::Reused:
          ++s.stats.rejectedRefreshes;
          ++s.stats.reusedRefreshTokens;
          return authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        case RefreshOutcome::Kind::ReusedWithinInterval:
          ++s.stats.reusedRefreshTokens;
          [[fallthrough]];
        case RefreshOutcome::Kind::Rotated:
          ++s.stats.refreshGrants;
          // Whether the refresh answer carries the user depends on the current refreshIncludesUser
          // flag, which setRefreshAnswerIncludesUser can change between requests.
          return jsonAnswer(200, sessionJson(outcome.session, s.auth.userById(outcome.userId), s.refreshIncludesUser));
      }
    }
    return authError(400, "validation_failed", "unsupported_grant_type");
  }

  Answer signUp(const Incoming& in) {
    const json body = json::parse(in.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return authError(400, "bad_json", "Could not parse request body as JSON");
    }
    if (!body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
        !body["password"].is_string()) {
      return authError(400, "validation_failed", "Signup requires a valid password");
    }
    const std::string email = body["email"].get<std::string>();
    const std::string password = body["password"].get<std::string>();
    // The email needs an '@' that is neither first nor last and no whitespace: "a@b" passes, "@b"
    // and "a@" fail. These checks run before the lock is taken.
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email.size() ||
        email.find_first_of(" \t\r\n") != std::string::npos) {
      return authError(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    // Length is counted in bytes, so "12345" gets 422 weak_password while "123456" passes.
    if (password.size() < 6) return authError(422, "weak_password", "Password should be at least 6 characters.");
    std::lock_guard lock(s.mutex);
    if (s.auth.userByEmail(email)) return authError(422, "user_already_exists", "User already registered");
    // In Session mode the account is confirmed at once and the answer carries a session; otherwise
    // "session" stays null and password sign-in fails until confirmUser is called.
    const bool confirmed = s.signUpMode == SignUpMode::Session;
    const AuthUser& user = s.auth.addUser(email, password, confirmed);
    ++s.stats.signUps;
    json answer = {{"user", s.auth.renderUser(user)}, {"session", nullptr}};
    if (confirmed) {
      const IssuedSession session = s.auth.startSession(user.id);
      answer["session"] = sessionJson(session, s.auth.userById(user.id), true);
      answer["user"] = s.auth.renderUser(*s.auth.userById(user.id));
    }
    return jsonAnswer(200, answer);
  }

  // A missing header gets no_authorization and is not counted; the anon key and invalid tokens are
  // both counted and answered as an expired JWT.
  Answer user(const Bearer& bearer) {
    switch (bearer.kind) {
      case Bearer::Kind::None:
        return authError(401, "no_authorization", "This endpoint requires a Bearer token");
      case Bearer::Kind::Anonymous:
      case Bearer::Kind::Invalid:
        countUnauthorized();
        return authError(401, "bad_jwt",
                         "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
      case Bearer::Kind::User: break;
    }
    std::lock_guard lock(s.mutex);
    const AuthUser* account = s.auth.userById(bearer.userId);
    // A token can still be valid for an account the auth store no longer finds, which gives 404
    // rather than 401.
    if (!account) return authError(404, "user_not_found", "User from sub claim in JWT does not exist");
    return jsonAnswer(200, s.auth.renderUser(*account));
  }

  // An invalid bearer is rejected before any other check, with a WWW-Authenticate header naming
  // the expired token; a missing bearer and the anon key both continue as the anonymous caller.
  Answer rest(const Incoming& in, const Bearer& bearer) {
    if (bearer.kind == Bearer::Kind::Invalid) {
      countUnauthorized();
      Answer answer = jsonAnswer(401, RestError(401, "PGRST301", "JWT expired").body());
      answer.headers.emplace_back("WWW-Authenticate",
                                  "Bearer error=\"invalid_token\", error_description=\"JWT expired\"");
      return answer;
    }
    if (in.method == "POST" || in.method == "PATCH") {
      const auto type = in.header("Content-Type");
      // The type is trimmed and lowercased before the prefix test, so "Application/JSON;
      // charset=utf-8" is accepted and "text/plain" gets 415.
      if (!type || !startsWith(toLower(trim(*type)), "application/json")) {
        return jsonAnswer(415, RestError(415, "PGRST107",
                                         "None of these media types are available: " + type.value_or(""))
                                   .body());
      }
    }
    const Caller caller = bearer.kind == Bearer::Kind::User ? Caller::user(bearer.userId) : Caller::anonymous();
    const Prefer prefer = parsePrefer(in.headerValues("Prefer"));
    std::optional<RangeSpec> range;
    // Range is read through rangeHeaderAlias, the same name the request log renames back to
    // "Range"; it is only honoured when Range-Unit is absent or "items".
    if (const auto header = in.header(rangeHeaderAlias)) {
      const auto unit = in.header("Range-Unit");
      if (!unit || *unit == "items") range = parseRange(*header);
    }
    try {
      RestResult result;
      std::lock_guard lock(s.mutex);
      // route() only sends /rest/v1/files and /rest/v1/jobs here, so any path that is not files
      // means jobs.
      Table& table = in.path == "/rest/v1/files" ? s.files : s.jobs;
      if (in.method == "GET" || in.method == "HEAD") result = table.get(caller, in.query, prefer, range);
      else if (in.method == "POST") result = table.post(caller, in.query, prefer, in.body);
      else if (in.method == "PATCH") result = table.patch(caller, in.query, prefer, in.body);
      else return notAllowed();
      Answer answer;
      answer.status = result.status;
      answer.body = std::move(result.body);
      answer.headers = std::move(result.headers);
      return answer;
    } catch (const RestError& error) {
      return jsonAnswer(error.status, error.body());
    }
  }

  Answer upload(const Incoming& in, const Bearer& bearer) {
    // Splits the raw, still-encoded path at its first '/' and decodes each part separately, so
    // "/storage/v1/object/files/user-1/a%20b.txt" gives bucket "files" and key "user-1/a b.txt",
    // and an encoded %2F stays inside the key.
    const std::string rest = in.rawPath.substr(std::string(storagePrefix).size());
    const auto slash = rest.find('/');
    // A path with no key after the bucket, such as "files" or "files/", is rejected with 400
    // before the bucket is checked.
    if (slash == std::string::npos || slash + 1 >= rest.size()) {
      return storageError(400, "Invalid key", "Invalid key: " + percentDecode(rest, false));
    }
    const std::string bucket = percentDecode(rest.substr(0, slash), false);
    const std::string key = percentDecode(rest.substr(slash + 1), false);
    if (bucket != options.bucket) return storageError(404, "Bucket not found", "Bucket not found");
    if (bearer.kind == Bearer::Kind::Invalid) {
      countUnauthorized();
      return storageError(401, "Unauthorized", "jwt expired");
    }
    if (bearer.kind != Bearer::Kind::User) {
      return storageError(403, "Unauthorized", "new row violates row-level security policy");
    }
    // When the option is on, the key must begin with "user-" followed by the caller's id and a
    // slash; another user's prefix gets the same 403 as an anonymous upload.
    if (options.enforceStorageKeyOwner && !startsWith(key, "user-" + bearer.userId + "/")) {
      return storageError(403, "Unauthorized", "new row violates row-level security policy");
    }
    const auto upsertHeader = in.header("x-upsert");
    // PUT always overwrites; POST overwrites only when x-upsert is "true" in any case, and
    // otherwise an existing object gets 409.
    const bool upsert = in.method == "PUT" || (upsertHeader && iequals(*upsertHeader, "true"));
    std::lock_guard lock(s.mutex);
    const auto id = std::make_pair(bucket, key);
    auto it = s.objects.find(id);
    if (it != s.objects.end() && !upsert) {
      return storageError(409, "Duplicate", "The resource already exists");
    }
    // operator[] creates the entry when it is missing; on overwrite every field is replaced and
    // writes counts how many uploads reached this object.
    StoredObject& object = s.objects[id];
    object.bucket = bucket;
    object.key = key;
    object.ownerId = bearer.userId;
    object.contentType = in.header("Content-Type").value_or("text/plain;charset=UTF-8");
    object.cacheControl = in.header("Cache-Control").value_or("no-cache");
    object.upsertHeader = upsertHeader;
    // Bytes are kept only with keepObjectBytes; size is always the received byte count, which
    // serveRequest tracks even when it drops the bytes.
    object.bytes = options.keepObjectBytes ? in.body : std::string();
    object.size = in.bodySize;
    ++object.writes;
    ++s.stats.uploads;
    return jsonAnswer(200, {{"Key", bucket + "/" + key}, {"Id", s.random.uuid()}});
  }

  BackendEmulator::State& s;
  const BackendOptions& options;
};

namespace {

// Applies a fault's replacements to an answer. An answer that was not
// handled keeps the headers that every answer carries.
void applyFault(const Fault& fault, Answer& answer) {
  // A replacing fault discards the handled answer but keeps its headers, which by now hold only
  // the Date added in serveRequest; status defaults to 500 and body to an "Injected fault"
  // message. A pass-through fault changes only the fields it sets.
  if (!fault.passThrough) {
    Answer replaced;
    replaced.status = fault.status.value_or(500);
    replaced.body = fault.body.value_or("{\"message\":\"Injected fault\"}");
    replaced.contentType = fault.contentType;
    replaced.headers = std::move(answer.headers);
    answer = std::move(replaced);
  } else {
    if (fault.status) answer.status = *fault.status;
    if (fault.body) {
      answer.body = *fault.body;
      answer.contentType = fault.contentType;
    }
  }
  // Names compare case-insensitively; setting a header first removes every header of that name, so
  // setHeaders {"Date": x} leaves exactly one Date.
  for (const auto& name : fault.removeHeaders) {
    std::erase_if(answer.headers, [&](const auto& h) { return iequals(h.first, name); });
  }
  for (const auto& [name, value] : fault.setHeaders) {
    std::erase_if(answer.headers, [&](const auto& h) { return iequals(h.first, name); });
    answer.headers.emplace_back(name, value);
  }
  // Copied whether true or false, so a pass-through fault without the flag leaves the answer
  // uncut.
  answer.dropConnection = fault.dropConnection;
}

// Chooses how to send the answer in a fixed priority: one byte at a time per byteInterval, then a
// bytesPerSecond trickle, then a cut connection, then a plain body. Both throttled paths skip
// empty bodies and cut answers.
void writeAnswer(const Answer& answer, httplib::Response& res, std::size_t bytesPerSecond,
                 std::chrono::milliseconds byteInterval, BackendEmulator::State& s) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
  if (byteInterval.count() > 0 && !answer.body.empty() && !answer.dropConnection) {
    // The providers capture the body by value because the Answer is gone before the library calls
    // them; each call sends one byte, so a 100-byte body at 50 ms per byte takes about 5 s.
    res.set_content_provider(answer.body.size(), answer.contentType.c_str(),
                             [body = answer.body, byteInterval, &s](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                               s.interruptibleSleep(byteInterval);
                               return sink.write(body.data() + offset, 1);
                             });
    return;
  }
  if (bytesPerSecond > 0 && !answer.body.empty() && !answer.dropConnection) {
    // Trickle the body out in small slices.
    const std::size_t slice = std::max<std::size_t>(1, bytesPerSecond / 20);
    res.set_content_provider(answer.body.size(), answer.contentType.c_str(),
                             [body = answer.body, slice, bytesPerSecond, &s](std::size_t offset, std::size_t,
                                                                             httplib::DataSink& sink) {
                               const std::size_t n = std::min(slice, body.size() - offset);
                               s.interruptibleSleep(std::chrono::milliseconds(n * 1000 / bytesPerSecond));
                               return sink.write(body.data() + offset, n);
                             });
    return;
  }
  if (answer.dropConnection) {
    // Promise more bytes than are sent, then fail the write: the connection closes mid-body.
    const std::string partial = answer.body.substr(0, answer.body.size() / 2);
    // Declares 1024 bytes more than the body and sends only the first half, e.g. 100 of a 200-byte
    // body against a length of 1224, so the client can never read a complete answer.
    res.set_content_provider(answer.body.size() + 1024, answer.contentType.c_str(),
                             [partial](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !partial.empty()) sink.write(partial.data(), partial.size());
                               return false;
                             });
    return;
  }
  // 204 and 304 answers carry no body.
  if (answer.status == 204 || answer.status == 304) return;
  // A 201 with an empty body gets no content at all; every other status, even with an empty body,
  // gets the content type set.
  if (!answer.body.empty() || answer.status != 201) res.set_content(answer.body, answer.contentType.c_str());
}

// Declared here so start() can bind handlers to it before its definition below.
void serveRequest(BackendEmulator::State& s, const BackendOptions& options_, const httplib::Request& req,
                  httplib::Response& res, const httplib::ContentReader* reader);

}  // namespace

// ---- BackendEmulator -----------------------------------------------------------

BackendEmulator::BackendEmulator(BackendOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>(options_)) {
  // Indexes and checks are set up once, after State exists, because the foreign-key check captures
  // State's this.
  state_->setUpTables(options_.enforceForeignKeys);
}

// Joins the worker and server threads before state_ is destroyed, since both use it.
BackendEmulator::~BackendEmulator() { stop(); }

// Serialised by the lifecycle mutex and returns at once when already serving. stopping is reset so
// that sleeps after a restart wait again.
void BackendEmulator::start() {
  State& s = *state_;
  std::lock_guard lifecycle(s.lifecycle);
  if (s.serving) return;
  {
    std::lock_guard lock(s.stopMutex);
    s.stopping = false;
  }
  s.server = std::make_unique<ItemRangeServer>();
  auto& server = *s.server;
  // At least two pool threads are used, so a throttled or delayed answer does not stop every other
  // request.
  const int threads = std::max(2, options_.threadCount);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_keep_alive_timeout(std::max<time_t>(1, options_.keepAliveTimeout.count()));
  server.set_keep_alive_max_count(std::max<std::size_t>(1, options_.keepAliveMaxRequests));

  auto handle = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    serveRequest(*state_, options_, req, res, reader);
  };
  server.Get(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.Delete(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.Options(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  // POST, PUT and PATCH use the content-reader form, so serveRequest streams their bodies itself;
  // this is what makes receive throttling and dropping upload bytes possible.
  server.Post(".*", [handle](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    handle(req, res, &r);
  });
  server.Put(".*", [handle](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    handle(req, res, &r);
  });
  server.Patch(".*", [handle](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    handle(req, res, &r);
  });

  // The library's default adds SO_REUSEPORT, with which a second emulator
  // could listen on the same port and take half the traffic. SO_REUSEADDR
  // alone still lets a restart take a port whose old connections linger,
  // but not one that is being listened on.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A restart takes the port it had: clients keep the base URL they were given.
  int port = options_.port != 0 ? options_.port : s.boundPort;
  // Cleared so that a bind failure which sets no errno does not report an error left over from an
  // earlier call.
  errno = 0;
  if (port == 0) {
    // The library returns the chosen port, or zero or less when no port could be bound.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1 on an ephemeral port");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    const int error = errno;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                             (error == EADDRINUSE ? std::string(": the port is already in use")
                              : error != 0        ? ": " + std::string(std::strerror(error))
                                                  : std::string()));
  }
  server.widenBacklog();
  s.boundPort = port;
  // The thread captures the server by reference, which stays valid because s.server is reset only
  // after stop() has joined this thread.
  s.serverThread = std::thread([&server] { server.listen_after_bind(); });
  // Waits up to 5 s for the listen loop to start, so that requests sent right after start() find
  // it running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.serving = true;
  // The worker thread exists only for a positive interval; it sleeps one interval, leaves as soon
  // as stopping is set, and otherwise runs one pass with the current worker mode.
  if (options_.workerInterval.count() > 0) {
    s.workerThread = std::thread([this] {
      State& st = *state_;
      while (true) {
        {
          std::unique_lock lock(st.stopMutex);
          if (st.stopSignal.wait_for(lock, options_.workerInterval, [&st] { return st.stopping; })) return;
        }
        runWorker();
      }
    });
  }
}

// Sets stopping and wakes every sleeper first, so throttled answers, delays and the worker wait
// all end quickly. The worker is joined before the server stops, then the listen thread, and
// boundPort is kept for a restart. Safe to repeat, and a no-op on an emulator that was never
// started.
void BackendEmulator::stop() {
  State& s = *state_;
  std::lock_guard lifecycle(s.lifecycle);
  {
    std::lock_guard lock(s.stopMutex);
    s.stopping = true;
  }
  s.stopSignal.notify_all();
  if (s.workerThread.joinable()) s.workerThread.join();
  if (s.server) s.server->stop();
  if (s.serverThread.joinable()) s.serverThread.join();
  s.server.reset();
  s.serving = false;
}

bool BackendEmulator::running() const { return state_->serving; }
int BackendEmulator::port() const { return state_->boundPort; }
// Built from the bound port, so it is only meaningful after start().
std::string BackendEmulator::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

namespace {

// Handles one request from start to finish on a pool thread; the state mutex is taken only for
// short sections and never held while sleeping, reading the body or calling the hook.
void serveRequest(BackendEmulator::State& s, const BackendOptions& options_, const httplib::Request& req,
                  httplib::Response& res, const httplib::ContentReader* reader) {
  Incoming in;
  in.request = &req;
  in.method = req.method;
  // Splits at the first '?': "/rest/v1/files?id=eq.1" gives raw path "/rest/v1/files" and raw
  // query "id=eq.1"; without '?' the whole target is the path.
  const auto question = req.target.find('?');
  in.rawPath = req.target.substr(0, question);
  in.rawQuery = question == std::string::npos ? std::string() : req.target.substr(question + 1);
  // Routing and fault matching use the decoded path, while upload() re-splits the raw path.
  in.path = percentDecode(in.rawPath, false);
  in.query = parseQuery(in.rawQuery);
  const bool isUpload = startsWith(in.path, storagePrefix);
  // Upload bytes are only collected when kept, so a large upload does not grow memory; its size is
  // still counted.
  const bool keepBody = !isUpload || options_.keepObjectBytes;

  // Take the first matching fault.
  std::optional<Fault> fault;
  {
    std::lock_guard lock(s.mutex);
    const std::string query = in.decodedQuery();
    // Only the first matching fault applies. A positive count is decremented and the fault removed
    // at zero; a negative count never reaches zero here and stays until clearFaults. The fault is
    // copied before the erase, and the loop breaks at once.
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
      if (!matchesRoute(it->method, it->pathPrefix, in.method, in.path)) continue;
      if (!it->queryContains.empty() && query.find(it->queryContains) == std::string::npos) continue;
      fault = *it;
      if (it->count > 0 && --it->count == 0) s.faults.erase(it);
      ++s.stats.injectedFaults;
      break;
    }
  }
  // The receive throttle and writeAnswer's trickle use the same rate, so a throttled fault slows
  // both directions.
  const std::size_t rate = fault ? fault->bytesPerSecond : 0;

  if (reader) {
    if (rate > 0) keepReceiveBufferSmall();
    const auto started = std::chrono::steady_clock::now();
    (*reader)([&](const char* data, std::size_t length) {
      if (keepBody) in.body.append(data, length);
      in.bodySize += length;
      // Sleeps until this many bytes are due: at 1000 B/s, after 500 bytes the target is 500 ms
      // after the first byte; when reading is already behind, the difference is negative and the
      // sleep returns at once.
      if (rate > 0) {
        // Read no faster than the rate: wait until this many bytes are due.
        const auto due = started + std::chrono::microseconds(in.bodySize * 1000000 / rate);
        s.interruptibleSleep(std::chrono::duration_cast<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now()));
      }
      return true;
    });
  } else {
    // Methods without a content reader use the body the library has already buffered.
    in.body = req.body;
    in.bodySize = req.body.size();
  }

  std::shared_ptr<const BackendEmulator::RequestHook> hook;
  RequestEvent event;
  {
    // The hook is copied under the lock and called without it, so it may call back into the
    // emulator.
    std::lock_guard lock(s.mutex);
    hook = s.requestHook;
    if (hook) event.serial = s.nextHookSerial++;
  }
  bool dropped = false;
  if (hook) {
    event.method = in.method;
    event.path = in.path;
    event.query = in.decodedQuery();
    event.body = &in.body;
    // faulted is true when the fault changes the answer in any way; delayed, when it only slows it
    // down; handled, when the handler will run.
    event.faulted = fault && (!fault->passThrough || fault->status || fault->body || fault->dropConnection ||
                              fault->closeWithoutAnswer || !fault->setHeaders.empty() || !fault->removeHeaders.empty());
    event.delayed = fault && (fault->delay.count() > 0 || fault->bytesPerSecond > 0 || fault->byteInterval.count() > 0);
    event.handled = !fault || fault->passThrough;
    // A true result drops the request: no delay, no routing, a 503 and a closed connection.
    dropped = (*hook)(event);
  }

  // The delay comes after the body is read and before handling, so any state change the request
  // makes happens only after the delay.
  if (fault && fault->delay.count() > 0 && !dropped) s.interruptibleSleep(fault->delay);

  Answer answer;
  std::string userId;
  BackendRequestHandler handler(s, options_);
  if (dropped) {
    answer.status = 503;
  } else if (!fault || fault->passThrough) {
    try {
      answer = handler.route(in, userId);
    } catch (const std::exception& error) {
      // Any std::exception from handling becomes a 500 carrying its message, instead of escaping
      // into the server thread.
      answer = jsonAnswer(500, {{"message", std::string("emulator failure: ") + error.what()}});
    }
    // The second hook call reports the status after handling; its return value is ignored.
    if (hook) {
      event.stage = RequestStage::Applied;
      event.status = answer.status;
      (*hook)(event);
    }
  }
  // The time the answer was made, as every origin server with a clock sends
  // it; from the clock that fills the rows' times.
  answer.headers.emplace_back("Date", formatHTTPDate(nowMicros()));
  // Applied after Date is added, so a fault can remove or replace that header too.
  if (fault && !dropped) applyFault(*fault, answer);
  if ((fault && fault->closeWithoutAnswer) || dropped) closeInsteadOfAnswering();
  // Still called when the connection is to be closed, so the response object gets a status and
  // headers.
  writeAnswer(answer, res, rate, fault ? fault->byteInterval : std::chrono::milliseconds(0), s);

  // Nothing is logged when logRequests is off, so requests() then stays empty.
  if (!options_.logRequests) return;
  RecordedRequest record;
  record.method = in.method;
  record.path = in.path;
  record.rawTarget = req.target;
  record.rawQuery = in.rawQuery;
  record.query = in.query;
  for (const auto& [name, value] : req.headers) {
    // Connection-address entries that the library adds to the header list are skipped, so the log
    // holds only headers the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    record.headers.emplace_back(iequals(name, rangeHeaderAlias) ? std::string("Range") : name, value);
  }
  // Upload bodies are never logged, even with logRequestBodies on; their size always is.
  if (options_.logRequestBodies && !isUpload) record.body = in.body;
  record.bodySize = in.bodySize;
  record.status = answer.status;
  record.userId = userId;
  record.remotePort = req.remote_port;
  std::lock_guard lock(s.mutex);
  // The sequence is taken at the same time as the append, so log order and sequence order always
  // agree.
  record.sequence = s.nextRequest++;
  s.log.push_back(std::move(record));
}

}  // namespace

// ---- accounts ------------------------------------------------------------------

std::string BackendEmulator::addUser(const std::string& email, const std::string& password) {
  // Unlike signUp, the account is always created confirmed, so password sign-in works at once.
  std::lock_guard lock(state_->mutex);
  return state_->auth.addUser(email, password, true).id;
}

std::optional<std::string> BackendEmulator::userId(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  const AuthUser* user = state_->auth.userByEmail(email);
  if (!user) return std::nullopt;
  return user->id;
}

void BackendEmulator::confirmUser(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  // Unknown emails are ignored.
  if (AuthUser* user = state_->auth.userByEmail(email)) user->confirmed = true;
}

// Starts a session without any password or confirmation check and counts nothing in stats; an
// unknown email throws std::invalid_argument.
SessionTokens BackendEmulator::issueSession(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  const AuthUser* user = state_->auth.userByEmail(email);
  if (!user) throw std::invalid_argument("no account " + email);
  const IssuedSession session = state_->auth.startSession(user->id);
  return {session.accessToken, session.refreshToken, user->id};
}

void BackendEmulator::expireAllAccessTokens() {
  std::lock_guard lock(state_->mutex);
  state_->auth.expireAllAccessTokens();
}

void BackendEmulator::expireAccessToken(const std::string& accessToken) {
  std::lock_guard lock(state_->mutex);
  state_->auth.expireAccessToken(accessToken);
}

void BackendEmulator::revokeRefreshToken(const std::string& refreshToken) {
  std::lock_guard lock(state_->mutex);
  state_->auth.revokeRefreshToken(refreshToken);
}

bool BackendEmulator::refreshTokenIsActive(const std::string& refreshToken) const {
  std::lock_guard lock(state_->mutex);
  return state_->auth.refreshTokenIsActive(refreshToken);
}

void BackendEmulator::setSignUpMode(SignUpMode mode) {
  std::lock_guard lock(state_->mutex);
  // Affects only sign-ups handled after this call.
  state_->signUpMode = mode;
}

void BackendEmulator::setRefreshAnswerIncludesUser(bool include) {
  std::lock_guard lock(state_->mutex);
  state_->refreshIncludesUser = include;
}

// ---- tables --------------------------------------------------------------------

namespace {
// Rows come in the order table.all() gives them, each rendered as JSON.
std::vector<json> renderAll(const Table& table) {
  std::vector<json> out;
  for (const Row* row : table.all()) out.push_back(table.render(*row));
  return out;
}

// Column errors of direct inserts and updates surface as std::invalid_argument.
template <typename F>
auto asInvalidArgument(F&& f) {
  // Turns a table's RestError into std::invalid_argument with the same message; any other
  // exception passes through unchanged.
  try {
    return f();
  } catch (const RestError& error) {
    throw std::invalid_argument(error.what());
  }
}
}  // namespace

// Returns rendered copies, so callers can keep them while requests go on changing the table.
std::vector<json> BackendEmulator::files() const {
  std::lock_guard lock(state_->mutex);
  return renderAll(state_->files);
}

std::vector<json> BackendEmulator::jobs() const {
  std::lock_guard lock(state_->mutex);
  return renderAll(state_->jobs);
}

std::optional<json> BackendEmulator::file(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const Row* row = state_->files.find(id);
  if (!row) return std::nullopt;
  return state_->files.render(*row);
}

// Matches user and key only, not bucket, so when several rows match the first returned by lookup
// is used.
std::optional<json> BackendEmulator::fileByKey(const std::string& userId, const std::string& storageKey) const {
  std::lock_guard lock(state_->mutex);
  const auto rows = state_->files.lookup({{"user_id", userId}, {"storage_key", storageKey}});
  if (rows.empty()) return std::nullopt;
  return state_->files.render(*rows.front());
}

std::optional<json> BackendEmulator::job(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const Row* row = state_->jobs.find(id);
  if (!row) return std::nullopt;
  return state_->jobs.render(*row);
}

std::vector<json> BackendEmulator::jobsForFile(const std::string& fileId) const {
  std::lock_guard lock(state_->mutex);
  std::vector<json> out;
  for (const Row* row : state_->jobs.lookup({{"file_id", fileId}})) out.push_back(state_->jobs.render(*row));
  return out;
}

std::size_t BackendEmulator::fileCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->files.size();
}

std::size_t BackendEmulator::jobCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

json BackendEmulator::insertFile(const std::string& userId, const json& row) {
  std::lock_guard lock(state_->mutex);
  json object = row;
  // user_id and storage_bucket are filled only when the row lacks the key; an explicit value, even
  // null, is kept.
  if (!object.contains("user_id")) object["user_id"] = userId;
  if (!object.contains("storage_bucket")) object["storage_bucket"] = options_.bucket;
  return asInvalidArgument([&] { return state_->files.render(state_->files.insertRow(object)); });
}

json BackendEmulator::insertJob(const std::string& userId, const json& row) {
  std::lock_guard lock(state_->mutex);
  json object = row;
  // Only user_id is filled in; checks added in setUpTables, such as kind and the foreign key,
  // still apply.
  if (!object.contains("user_id")) object["user_id"] = userId;
  return asInvalidArgument([&] { return state_->jobs.render(state_->jobs.insertRow(object)); });
}

json BackendEmulator::updateFile(const std::string& id, const json& changes) {
  std::lock_guard lock(state_->mutex);
  return asInvalidArgument([&] { return state_->files.render(state_->files.updateRow(id, changes)); });
}

json BackendEmulator::updateJob(const std::string& id, const json& changes) {
  std::lock_guard lock(state_->mutex);
  return asInvalidArgument([&] { return state_->jobs.render(state_->jobs.updateRow(id, changes)); });
}

// ---- storage -------------------------------------------------------------------

std::vector<StoredObject> BackendEmulator::objects() const {
  std::lock_guard lock(state_->mutex);
  std::vector<StoredObject> out;
  for (const auto& [id, object] : state_->objects) out.push_back(object);
  return out;
}

// Searches only the configured bucket, so objects uploaded to another bucket are never found here.
std::optional<StoredObject> BackendEmulator::object(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->objects.find({options_.bucket, key});
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

std::size_t BackendEmulator::objectCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->objects.size();
}

// ---- worker --------------------------------------------------------------------

int BackendEmulator::runWorker() {
  // The mode is read under the lock and then released, because the overload takes the same
  // non-recursive mutex.
  WorkerMode mode;
  {
    std::lock_guard lock(state_->mutex);
    mode = state_->workerMode;
  }
  return runWorker(mode);
}

namespace {

// Takes one queued job: moves it on as the mode says and updates its file.
bool workOn(BackendEmulator::State& s, const BackendOptions& options, const std::string& id, WorkerMode mode,
            const std::string& now) {
  // The caller holds s.mutex. A job whose status has changed since it was listed returns false and
  // is not counted.
  const Row* job = s.jobs.find(id);
  if (!job || s.jobs.cell(*job, "status") != "queued") return false;  // changed since it was listed
  const auto attempts = s.jobs.cell(*job, "attempts").get<std::int64_t>() + 1;
  // Running mode only claims the job and leaves its file untouched, so it stays running until
  // changed by hand.
  if (mode == WorkerMode::Running) {
    s.jobs.updateRow(id, {{"status", "running"}, {"attempts", attempts}});
    return true;
  }
  // Jobs that are not ingests, i.e. deletes, always finish as done with no change to any file.
  if (s.jobs.cell(*job, "kind") != "ingest") {
    s.jobs.updateRow(id, {{"status", "done"}, {"attempts", attempts}, {"error", nullptr}});
    return true;
  }
  const json fileId = s.jobs.cell(*job, "file_id");
  const Row* file = fileId.is_string() ? s.files.find(fileId.get<std::string>()) : nullptr;
  if (!file) {
    s.jobs.updateRow(id, {{"status", "error"}, {"attempts", attempts}, {"error", "File not found"}});
    return true;
  }
  std::optional<std::string> error;
  const json key = s.files.cell(*file, "storage_key");
  // A failure rule for the file's storage key wins over the mode; Error mode fails every other
  // ingest with options.workerError.
  if (const auto rule = s.ingestFailures.find(key.is_string() ? key.get<std::string>() : std::string());
      rule != s.ingestFailures.end()) {
    error = rule->second;
  } else if (mode == WorkerMode::Error) {
    error = options.workerError;
  }
  // fileId is known to be a string here, because file was found through it.
  const std::string fid = fileId.get<std::string>();
  if (error) {
    s.jobs.updateRow(id, {{"status", "error"}, {"attempts", attempts}, {"error", *error}});
    s.files.updateRow(fid, {{"ingest_error", *error}});
  } else {
    s.jobs.updateRow(id, {{"status", "done"}, {"attempts", attempts}, {"error", nullptr}});
    // Success copies sha256 into ingested_sha256 and stamps the batch time, so a file reads as
    // ingested exactly when the two hashes match; any earlier ingest_error is cleared.
    s.files.updateRow(fid, {{"ingested_sha256", s.files.cell(*file, "sha256")},
                            {"ingested_at", now},
                            {"ingest_error", nullptr}});
  }
  return true;
}

}  // namespace

int BackendEmulator::runWorker(WorkerMode mode) {
  State& s = *state_;
  std::vector<std::string> queued;
  {
    std::lock_guard lock(s.mutex);
    // Every call is counted, even in Off mode, which then returns 0 without touching any job.
    ++s.stats.workerRuns;
    if (mode == WorkerMode::Off) return 0;
    for (const Row* row : s.jobs.lookup({{"status", "queued"}})) queued.push_back(s.jobs.cell(*row, "id"));
  }
  // In batches, so that requests are served between them.
  constexpr std::size_t batch = 256;
  int handled = 0;
  // Ids are listed once, then worked in batches of 256, each under its own lock: 600 queued jobs
  // take three holds of 256, 256 and 88. Jobs queued after the listing wait for the next run.
  for (std::size_t first = 0; first < queued.size(); first += batch) {
    std::lock_guard lock(s.mutex);
    // One timestamp per batch, so all jobs in a batch get the same ingested_at.
    const std::string now = formatTimestamp(nowMicros());
    for (std::size_t i = first; i < std::min(queued.size(), first + batch); ++i) {
      if (workOn(s, options_, queued[i], mode, now)) ++handled;
    }
  }
  return handled;
}

void BackendEmulator::setWorkerMode(WorkerMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->workerMode = mode;
}

void BackendEmulator::failIngestForKey(const std::string& storageKey, const std::string& error) {
  std::lock_guard lock(state_->mutex);
  // An empty error removes the rule for that key.
  if (error.empty()) state_->ingestFailures.erase(storageKey);
  else state_->ingestFailures[storageKey] = error;
}

// Polls every 5 ms until no job is queued; running or failed jobs count as idle. The check comes
// before the deadline test, so a zero timeout still looks once.
bool BackendEmulator::waitForWorkerIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->jobs.lookup({{"status", "queued"}}).empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- faults --------------------------------------------------------------------

void BackendEmulator::injectFault(Fault fault) {
  // A fault with count 0 would never fire and is dropped. New faults go to the back, so faults
  // injected earlier win when several match.
  if (fault.count == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

// Builds a replacing fault: matching requests are not handled and get this status and body
// instead.
void BackendEmulator::failNext(const std::string& method, const std::string& pathPrefix, int count, int status,
                               std::optional<std::string> body) {
  Fault fault;
  fault.method = method;
  fault.pathPrefix = pathPrefix;
  fault.count = count;
  fault.status = status;
  fault.body = std::move(body);
  injectFault(std::move(fault));
}

// Builds a pass-through fault: the request is handled normally after waiting for the delay.
void BackendEmulator::delay(const std::string& method, const std::string& pathPrefix, std::chrono::milliseconds delay,
                            int count) {
  Fault fault;
  fault.method = method;
  fault.pathPrefix = pathPrefix;
  fault.count = count;
  fault.delay = delay;
  fault.passThrough = true;
  injectFault(std::move(fault));
}

// Removes every fault, including those with a negative count that would otherwise never expire.
void BackendEmulator::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::size_t BackendEmulator::pendingFaults() const {
  std::lock_guard lock(state_->mutex);
  return state_->faults.size();
}

void BackendEmulator::setRequestHook(RequestHook hook) {
  // An empty function clears the hook; the wrapping happens before the lock is taken.
  auto shared = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(state_->mutex);
  state_->requestHook = std::move(shared);
}

// ---- inspection ----------------------------------------------------------------

std::vector<RecordedRequest> BackendEmulator::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Filters with the same rule as faults: an empty method matches all methods, and paths match by
// prefix.
std::vector<RecordedRequest> BackendEmulator::requests(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (matchesRoute(method, pathPrefix, r.method, r.path)) out.push_back(r);
  }
  return out;
}

std::size_t BackendEmulator::requestCount(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(), [&](const auto& r) {
    return matchesRoute(method, pathPrefix, r.method, r.path);
  }));
}

// nextRequest is not reset, so sequence numbers keep rising across a clear.
void BackendEmulator::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

// Returns a copy taken under the lock, so the counters are consistent with one another.
BackendStats BackendEmulator::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

}  // namespace tarnwell::testing
