// Judges what a run recorded: the state files after each process end, and
// once the last start without faults has finished, the hosted side against
// the disk, every delete against what the disk held when it was sent, every
// "Retry OK" against the requests it stands for, and every second upload.
#include "convergence/Timeline.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "State/SharedModels.hpp"
#include "Sync/FileRules.hpp"
#include "support/TempDir.hpp"

namespace tarnwell::testing::convergence {

namespace fs = std::filesystem;
using nlohmann::json;

// Distinct violation kinds; repeated kinds collapse into one entry.
std::set<std::string> Outcome::kinds() const {
    std::set<std::string> kinds;
    for (const auto& violation : violations) kinds.insert(violation.kind);
    return kinds;
}

// Violation counts come out sorted by kind, since they are tallied in a std::map. The accepted and
// second-upload counts follow in the order their own containers keep.
std::string Outcome::statsLine(std::uint64_t seed) const {
    std::map<std::string, int> counts;
    for (const auto& violation : violations) ++counts[violation.kind];
    std::string line = "seed=" + std::to_string(seed) + " steps=" + std::to_string(steps) +
                       " processEnds=" + std::to_string(processEnds) + " kills=" + std::to_string(kills) +
                       " faults=" + std::to_string(faults) + " requests=" + std::to_string(requests);
    for (const auto& [kind, count] : counts) line += " violation:" + kind + "=" + std::to_string(count);
    for (const auto& [kind, count] : accepted) line += " accepted:" + kind + "=" + std::to_string(count);
    for (const auto& [cause, count] : secondUploads) line += " second-upload:" + cause + "=" + std::to_string(count);
    return line;
}

namespace {

// The text with every byte that is not part of valid UTF-8 written as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // An ASCII byte has length 1. Any other byte starts at length 0, and the loop tries
        // sequences of 2, 3 and 4 bytes, keeping the first that is valid. For example, "\xC3\xA9"
        // passes at n=2 and is copied whole, while a lone 0xFF passes at no length and is escaped.
        std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 0;
        for (std::size_t n = 2; length == 0 && n <= 4 && i + n <= text.size(); ++n) {
            if (isValidUTF8(std::string_view(text).substr(i, n))) length = n;
        }
        if (length == 0) {
            static constexpr char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[i]);
            // The high nibble and the low nibble each pick one hex digit, so 0xFF is written as
            // "\xff".
            out += {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

} // namespace

// One line per violation, with only the detail escaped; notes are copied as they are.
std::string Outcome::report() const {
    std::string text;
    for (const auto& violation : violations) {
        text += "[" + violation.kind + "] (step " + std::to_string(violation.step) + ") " + printable(violation.detail) +
                "\n";
    }
    for (const auto& note : notes) text += "note: " + note + "\n";
    return text;
}

std::vector<Violation> checkStateFiles(const fs::path& state) {
    std::vector<Violation> violations;
    const fs::path database = state / "state.sqlite3";
    if (fs::exists(database)) {
        sqlite3* db = nullptr;
        std::string result;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            // If preparing fails, statement stays null, the loop is skipped, and the empty result
            // is reported as damage. When the check returns several rows, they are joined into one
            // string, so only a single "ok" row passes.
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
            while (statement && sqlite3_step(statement) == SQLITE_ROW) {
                result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
            sqlite3_finalize(statement);
        } else {
            // The handle can be set even when opening fails, so its message describes the failure;
            // it is closed below in both branches.
            result = sqlite3_errmsg(db);
        }
        sqlite3_close(db);
        if (result != "ok") violations.push_back(Violation{"state-database-damaged", "integrity_check: " + result});
    }
    const fs::path queue = state / "retry-queue.json";
    if (fs::exists(queue)) {
        // With exceptions off, bad JSON parses to a discarded value. That is not an array, so it
        // is reported as "not a JSON array".
        const json items = json::parse(TempDir::read(queue), nullptr, false);
        std::string failure = items.is_array() ? "" : "not a JSON array";
        // Decoding stops at the first item that throws, and only that item is reported.
        for (std::size_t i = 0; failure.empty() && i < items.size(); ++i) {
            try {
                RetryQueueItem::fromJSON(items[i]);
            } catch (const std::exception& error) {
                failure = "item " + std::to_string(i) + ": " + error.what();
            }
        }
        if (!failure.empty()) violations.push_back(Violation{"retry-queue-undecodable", failure});
    }
    return violations;
}

namespace {

// The character after the prefix must be '/', so "a/bc" is not below "a/b", while "a/b/c" is.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool is2xx(int status) { return status >= 200 && status < 300; }

// True only when is_deleted is exactly boolean true; a missing field or a null counts as live.
bool isDeleted(const json& row) { return row.contains("is_deleted") && row["is_deleted"] == true; }

// Integer division truncates to whole milliseconds, so 1999999 ns prints as "1 ms".
std::string ms(Nanos nanos) { return std::to_string(nanos / 1'000'000) + " ms"; }

// The constructor builds every index once from the timeline and the backend, then each check reads
// those indexes and appends to the outcome. The pointers stored in changesOf_ and linesOf_ point
// into the timeline, which must outlive the checker.
class Checker {
public:
    Checker(const Timeline& timeline, const BackendEmulator& backend, const Settings& settings, Outcome& outcome)
        : t_(timeline), backend_(backend), settings_(settings), outcome_(outcome) {
        // Every path ever seen below every folder ever watched is mapped by its storage key, so a
        // key can be traced back to its folder and file. A file below two nested folders gets one
        // key for each.
        for (const auto& root : t_.rootsEver) {
            for (const auto& path : t_.everSeen) {
                if (path != root && isAtOrBelow(path, root)) files_.emplace(keyOf(root, path), std::make_pair(root, path));
            }
        }
        for (const auto& change : t_.changes) changesOf_[change.path].push_back(&change);
        for (const auto& line : t_.lines) linesOf_[line.process].push_back(&line);
        // A stable sort keeps the recorded order of lines that share a timestamp.
        for (auto& [process, lines] : linesOf_) {
            std::stable_sort(lines.begin(), lines.end(), [](const LogLine* a, const LogLine* b) { return a->at < b->at; });
        }
        for (const auto& row : backend_.files()) {
            // Only this account's rows are kept. A later row with the same storage_key overwrites
            // an earlier one.
            if (row.value("user_id", json()) == t_.userID) rows_[row["storage_key"].get<std::string>()] = row;
        }
        // The disk is read once, here, and every later check compares against that snapshot.
        readDisk();
    }

    void checkAll() {
        checkFinalState();
        checkDeletes();
        checkRetries();
        checkQueueLeft();
        checkNamesTold();
        countSecondUploads();
        if (settings_.writerBound) checkWriterBound();
    }

private:
    // The key is built from the folder's absolute path and the file's logical path inside that
    // folder.
    std::string keyOf(const std::string& root, const std::string& path) const {
        const std::string folder = t_.absolute(root);
        return FileRules::buildStorageKey(t_.userID, folder, FileRules::logicalPath(t_.absolute(path), folder));
    }

    // Whether the folder's walk lists the file as a document to sync.
    bool isSynced(const std::string& path, const std::string& root) const {
        if (path == root || !isAtOrBelow(path, root)) return false;
        const std::string file = t_.absolute(path);
        if (!isValidUTF8(file) || !FileRules::isSupported(file) || FileRules::shouldSkip(file, t_.absolute(root))) {
            return false;
        }
        // The path below the folder gets a leading "/", so "/." matches any segment that starts
        // with a dot. For folder "r", the path "r/.git/x" becomes "/.git/x" and is not synced.
        const std::string below = "/" + path.substr(root.size() + 1);
        return below.find("/.") == std::string::npos;
    }

    // The innermost folder of the list that holds the file.
    static std::optional<std::string> ownerOf(const std::string& path, const std::vector<std::string>& roots) {
        std::optional<std::string> owner;
        for (const auto& root : roots) {
            // Every candidate folder is a prefix of the path, so the longest one is the innermost.
            if (path != root && isAtOrBelow(path, root) && (!owner || root.size() > owner->size())) owner = root;
        }
        return owner;
    }

    // The folder of the list that syncs the file, if any.
    std::optional<std::string> syncedBy(const std::string& path, const std::vector<std::string>& roots) const {
        const auto owner = ownerOf(path, roots);
        // Only the innermost folder decides. If it does not sync the file, the outer folders are
        // not asked.
        return owner && isSynced(path, *owner) ? owner : std::nullopt;
    }

    void readDisk() {
        std::error_code error;
        // The +1 skips the separator, so the keys in disk_ are relative paths in the same form the
        // timeline uses.
        const std::size_t prefix = t_.tree.native().size() + 1;
        // Any iteration error simply ends the walk, leaving disk_ with what was read up to then.
        for (fs::recursive_directory_iterator it(t_.tree, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            // is_regular_file follows links, so links to regular files are excluded by the
            // separate is_symlink test.
            if (it->is_regular_file() && !it->is_symlink()) {
                disk_.emplace(it->path().native().substr(prefix), TempDir::read(it->path()));
            }
        }
    }

    std::string shaOnDisk(const std::string& path) const { return FileRules::sha256Hex(t_.absolute(path)); }

    // Null both for a key with no row and for a row marked deleted.
    const json* liveRow(const std::string& key) const {
        const auto found = rows_.find(key);
        return found != rows_.end() && !isDeleted(found->second) ? &found->second : nullptr;
    }

    void fail(const std::string& kind, const std::string& detail, std::size_t step) {
        outcome_.violations.push_back(Violation{kind, detail, step});
    }
    // The step recorded is the count of steps, which places the violation after the last step.
    void failAtEnd(const std::string& kind, const std::string& detail) { fail(kind, detail, t_.stepTimes.size()); }

    // ---- the hosted side against the disk

    void checkFinalState() {
        // The keys that should be live: one for each file on disk that the final folder list
        // syncs.
        std::map<std::string, std::string> expected; // key to file
        for (const auto& [path, bytes] : disk_) {
            if (const auto root = syncedBy(path, t_.finalRoots)) expected.emplace(keyOf(*root, path), path);
        }
        for (const auto& [key, path] : expected) {
            const auto found = rows_.find(key);
            if (found == rows_.end()) {
                failAtEnd("not-synced", path + ": no hosted row under " + key);
                continue;
            }
            const json& row = found->second;
            if (isDeleted(row)) {
                failAtEnd("withdrawn", path + ": its hosted row " + key + " is marked deleted");
                continue;
            }
            const std::string& bytes = disk_.at(path);
            const auto object = backend_.object(key);
            const std::string sha = shaOnDisk(path);
            // The object's bytes and the row's digest must both match the disk. A file whose
            // modification time was put back after a same-size edit is counted as accepted
            // instead.
            if (!object || object->bytes != bytes || row.value("sha256", json()) != sha) {
                if (t_.timesPutBack.contains(path)) {
                    ++outcome_.accepted["same-size-edit-with-time-put-back"];
                } else {
                    failAtEnd("stale", path + ": " + std::to_string(bytes.size()) + " bytes on disk; the object " +
                                           (object ? std::to_string(object->bytes.size()) + " bytes" +
                                                         (object->bytes == bytes ? " (equal)" : " (differ)")
                                                   : std::string("is missing")) +
                                           "; the row's digest " + (row.value("sha256", json()) == sha ? "equals" : "differs"));
                }
            }
            const auto jobs = backend_.jobsForFile(row["id"].get<std::string>());
            // The last entry of jobsForFile is taken as the newest job, and it must be an ingest
            // job.
            if (jobs.empty() || jobs.back().value("kind", "") != "ingest") {
                failAtEnd("newest-job-not-ingest", path + ": the newest job of " + key + " is " +
                                                       (jobs.empty() ? std::string("none") : jobs.back().value("kind", "")));
            }
        }
        // The second pass covers rows that are live but not expected; each must be explained or it
        // is reported.
        for (const auto& [key, row] : rows_) {
            if (expected.contains(key) || !liveRow(key)) continue;
            const auto file = files_.find(key);
            if (file == files_.end()) {
                failAtEnd("unknown-live-key", key + " is live and names no file that ever was");
                continue;
            }
            const auto& [root, path] = file->second;
            const auto syncing = disk_.contains(path) ? syncedBy(path, t_.finalRoots) : std::nullopt;
            const bool watched = std::find(t_.finalRoots.begin(), t_.finalRoots.end(), root) != t_.finalRoots.end();
            // A late row is accepted only if the file or its folder is still in view; otherwise
            // one of the cases below decides.
            const bool lateRow = (syncing || watched) && registeredAfterItsSenderEnded(key);
            if (lateRow) {
                // A killed agent's request that the backend carried out only
                // after the next start had looked the key up: no agent can
                // tell of it.
                ++outcome_.accepted["rows-registered-after-their-sender-was-killed"];
            } else if (syncing) {
                // The file is synced now under another key, so this row is a second live row for
                // the same file.
                failAtEnd("second-live-row", path + ": live under " + key + " (folder " + root +
                                                 (watched ? "" : ", not watched now") + ") besides " + keyOf(*syncing, path));
            } else if (!watched) {
                ++outcome_.accepted["live-rows-of-folders-off-the-list"];
            } else if (const auto owner = ownerOf(path, t_.finalRoots); owner && !fs::is_directory(t_.tree / *owner)) {
                // A watched folder that is not there tells nothing of its files.
                ++outcome_.accepted["live-rows-of-watched-folders-not-there"];
            } else {
                failAtEnd("live-row-of-gone-file",
                          path + (disk_.contains(path) ? " is not synced from " + root + " now" : " is gone") +
                              ", and " + key + " is live");
            }
        }
    }

    // Whether the request that last registered `key` (a row upsert) was
    // carried out after the agent that sent it had ended, and after another
    // agent had asked the backend for the key.
    bool registeredAfterItsSenderEnded(const std::string& key) const {
        const RequestRecord* last = nullptr;
        for (const auto& request : t_.requests) {
            // Only records the backend carried out with a 2xx status count. The last successful
            // upsert of the key wins.
            if (!request.applied || !is2xx(request.status) || request.method != "POST" ||
                request.path != "/rest/v1/files") {
                continue;
            }
            const json body = json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("storage_key", "") == key) last = &request;
        }
        if (!last) return false;
        // The agent it came from is the one that was up when it arrived.
        const auto arrival = std::find_if(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
            // The record with the same serial that was not applied is that request's arrival, and
            // its process is the sender.
            return !r.applied && r.serial == last->serial;
        });
        if (arrival == t_.requests.end()) return false;
        const int sender = arrival->process;
        const bool senderEnded = std::any_of(t_.controls.begin(), t_.controls.end(), [&](const Control& c) {
            // The sender must have been killed or ended before the upsert was carried out.
            return c.process == sender && (c.what == "kill" || c.what == "end") && c.at < last->at;
        });
        const bool askedMeanwhile = std::any_of(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
            // Another process must have queried the files table for this key between the arrival
            // and the moment the upsert was carried out.
            return r.applied && r.process != sender && r.at > arrival->at && r.at < last->at && r.method == "GET" &&
                   r.path == "/rest/v1/files" && r.query.find(key) != std::string::npos;
        });
        return senderEnded && askedMeanwhile;
    }

    // ---- deletes

    std::string keyOfRow(const std::string& id) const {
        // An empty string when the backend has no row with that id.
        const auto row = backend_.file(id);
        return row ? row->value("storage_key", "") : std::string();
    }

    bool existsAt(const std::string& path, Nanos at) const {
        const auto found = changesOf_.find(path);
        if (found == changesOf_.end()) return false;
        bool exists = false;
        for (const FileChange* change : found->second) {
            // The state is taken from the last change, in recorded order, that finished at or
            // before `at`. A path with no changes counts as absent.
            if (change->to <= at) exists = change->exists;
        }
        return exists;
    }

    bool touchedWithin(const std::string& path, Nanos from, Nanos to) const {
        if (const auto found = changesOf_.find(path); found != changesOf_.end()) {
            for (const FileChange* change : found->second) {
                // A change or a writer's span counts if it overlaps [from, to], with both ends
                // included.
                if (change->to >= from && change->from <= to) return true;
            }
        }
        return std::any_of(t_.writers.begin(), t_.writers.end(), [&](const WriterSpan& writer) {
            return writer.path == path && writer.to >= from && writer.from <= to;
        });
    }

    // When the pass that may have sent a request at `at` began: the earliest
    // begin of a pass still under way then in that process.
    Nanos passBegan(int process, Nanos at) const {
        std::map<std::string, std::optional<Nanos>> open; // thread to its pass's begin
        Nanos lastStart = 0;
        const auto found = linesOf_.find(process);
        if (found == linesOf_.end()) return 0;
        for (const LogLine* line : found->second) {
            if (line->at > at) break;
            const std::string& text = line->text;
            // A start line marks a pass begun on its thread. A summary, a cut-short pass, a
            // finished initial scan or an agent start closes that thread's open pass.
            if (text.starts_with("Starting sync (")) lastStart = line->at;
            if (text.starts_with("Starting sync (") || text.starts_with("Initial scan: ") || text.starts_with("Rescan: ")) {
                open[line->thread] = line->at;
            } else if (text.starts_with("Summary: ") || text.find(" cut short") != std::string::npos ||
                       text == "Initial scan complete" || text.starts_with("agent: start ")) {
                open[line->thread].reset();
            }
        }
        // The last start is the fallback. With no start line before `at`, the result is 0, and
        // checkDeletes then skips the request.
        Nanos began = lastStart;
        for (const auto& [thread, begin] : open) {
            if (begin) began = std::min(began, *begin);
        }
        return began;
    }

    // Whether one start of the agent runs from `from` through `to`: begun
    // before, and neither stopped, failed nor followed by another start
    // until then (a stop or a switch sent a moment before `from` may only
    // take effect after it).
    bool syncingThrough(int process, Nanos from, Nanos to) const {
        const auto found = linesOf_.find(process);
        if (found == linesOf_.end()) return false;
        bool syncing = false;
        for (const LogLine* line : found->second) {
            if (line->at > to) break;
            const bool starts = line->text.starts_with("Starting sync (");
            const bool ends = line->text == "Sync stopped." || line->text.starts_with("agent: start failed");
            // Lines up to `from` set whether a start is running. Any start or end line after
            // `from` and up to `to` breaks the run.
            if (line->at <= from) {
                if (starts) syncing = true;
                if (ends) syncing = false;
            } else if (starts || ends) {
                return false;
            }
        }
        return syncing;
    }

    // The folder lists of the runs of that process that may have sent a
    // request between `from` and `at`.
    std::vector<std::vector<std::string>> listsOf(int process, Nanos from, Nanos at) const {
        std::vector<std::vector<std::string>> lists;
        std::optional<std::vector<std::string>> before;
        const auto found = linesOf_.find(process);
        if (found == linesOf_.end()) return lists;
        const std::string prefix = t_.tree.string() + "/";
        for (const LogLine* line : found->second) {
            if (line->at > at) break;
            if (!line->text.starts_with("Folders: ")) continue;
            std::vector<std::string> roots;
            // 9 is the length of "Folders: ". The rest is split on ", ", and each folder is made
            // relative to the tree.
            std::string rest = line->text.substr(9);
            for (std::size_t start = 0;;) {
                const auto comma = rest.find(", ", start);
                std::string root = rest.substr(start, comma - start);
                roots.push_back(root.starts_with(prefix) ? root.substr(prefix.size()) : root);
                if (comma == std::string::npos) break;
                start = comma + 2;
            }
            // Lists logged after `from` are gathered in time order. The last list at or before
            // `from` is appended at the end, so when one exists, back() is the list in force at
            // `from`.
            if (line->at <= from) before = std::move(roots);
            else lists.push_back(std::move(roots));
        }
        if (before) lists.push_back(std::move(*before));
        return lists;
    }

    void checkDeletes() {
        // 5 ms in nanoseconds: the file must already have existed this long before the pass began.
        constexpr Nanos margin = 5'000'000;
        std::set<std::pair<int, std::string>> told;
        for (const auto& request : t_.requests) {
            // Only arrival records are read, so every delete is judged as sent, whether or not the
            // backend carried it out.
            if (request.applied) continue;
            std::string id, what;
            if (request.method == "PATCH" && request.path == "/rest/v1/files" && request.query.starts_with("id=eq.")) {
                // The id runs from after "id=eq." to the first '&'. With no '&', npos - 6 stands
                // as the length and the rest of the query is taken.
                id = request.query.substr(6, request.query.find('&') - 6);
                what = "marked deleted";
            } else if (request.method == "POST" && request.path == "/rest/v1/jobs") {
                const json body = json::parse(request.body, nullptr, false);
                if (!body.is_object() || body.value("kind", "") != "delete") continue;
                id = body.value("file_id", "");
                what = "given a delete job";
            } else {
                continue;
            }
            const std::string key = keyOfRow(id);
            const auto file = files_.find(key);
            if (key.empty() || file == files_.end()) continue;
            const auto& [root, path] = file->second;
            const Nanos began = passBegan(request.process, request.at);
            const auto lists = listsOf(request.process, began, request.at);
            if (lists.empty() || began == 0) continue;
            // Every list the pass may have used must sync the file, and from the same folder the
            // key was built for.
            const bool owned = std::all_of(lists.begin(), lists.end(), [&](const auto& roots) {
                const auto syncing = syncedBy(path, roots);
                return syncing && *syncing == root;
            });
            // A delete is false only if the file existed 5 ms before the pass and nothing touched
            // it from then until the request.
            if (!owned || !existsAt(path, began - margin) || touchedWithin(path, began - margin, request.at)) continue;
            // Each process and key pair is reported once.
            if (!told.emplace(request.process, key).second) continue;
            Nanos lastChange = 0;
            // at() cannot throw here, because existsAt was true, which requires an entry for the
            // path.
            for (const FileChange* change : changesOf_.at(path)) {
                if (change->to <= began) lastChange = change->to;
            }
            fail("false-withdrawal",
                 path + " (synced from " + root + " under " + key + ") existed unchanged, last changed " +
                     ms(began - lastChange) + " before the pass began, and was " + what + " " +
                     ms(request.at - began) + " into it (agent " + std::to_string(request.process) + ")",
                 t_.stepAt(request.at));
        }
    }

    // ---- the retry queue

    void checkRetries() {
        const std::string storage = "/storage/v1/object/" + t_.bucket + "/";
        for (const auto& line : t_.lines) {
            if (!line.text.starts_with("Retry OK: ")) continue;
            // 10 is the length of "Retry OK: ", so what remains is the storage key.
            const std::string key = line.text.substr(10);
            bool uploaded = false;
            std::optional<Nanos> upserted;
            for (const auto& request : t_.requests) {
                // Only successful requests the backend carried out at or before the log line count
                // as evidence.
                if (!request.applied || !is2xx(request.status) || request.at > line.at) continue;
                if (request.method == "POST" && request.path == storage + key) uploaded = true;
                if (request.method == "POST" && request.path == "/rest/v1/files") {
                    const json body = json::parse(request.body, nullptr, false);
                    // The latest upsert of the key before the line; its time bounds the search
                    // below.
                    if (body.is_object() && body.value("storage_key", "") == key) upserted = request.at;
                }
            }
            if (!uploaded || !upserted) {
                fail("retry-ok-without-upload",
                     "\"Retry OK: " + key + "\" (agent " + std::to_string(line.process) + ") with " +
                         (uploaded ? "no row upserted" : "no upload") + " before it",
                     t_.stepAt(line.at));
                continue;
            }
            const auto row = rows_.find(key);
            if (row == rows_.end()) continue;
            const std::string patch = "id=eq." + row->second["id"].get<std::string>();
            for (const auto& request : t_.requests) {
                // Any successful PATCH of the row between its upsert and the log line counts as
                // marking it deleted.
                if (request.applied && is2xx(request.status) && request.method == "PATCH" && request.at > *upserted &&
                    request.at < line.at && request.query.starts_with(patch)) {
                    fail("retry-ok-without-row", "\"Retry OK: " + key + "\" while its row was marked deleted since its upsert",
                         t_.stepAt(line.at));
                    break;
                }
            }
        }
    }

    void checkQueueLeft() {
        // A missing or undecodable queue yields nothing here; checkStateFiles reports undecodable
        // queues.
        if (!fs::exists(t_.queueFile)) return;
        const json items = json::parse(TempDir::read(t_.queueFile), nullptr, false);
        if (!items.is_array()) return;
        const std::string prefix = t_.tree.string() + "/";
        for (const auto& element : items) {
            RetryQueueItem item;
            try {
                item = RetryQueueItem::fromJSON(element);
            } catch (const std::exception&) {
                continue;
            }
            // Only items under the test tree are judged.
            if (!item.localPath.starts_with(prefix)) continue;
            const std::string path = item.localPath.substr(prefix.size());
            if (!disk_.contains(path)) {
                ++outcome_.accepted["queued-items-of-gone-files"];
                continue;
            }
            const std::string sha = shaOnDisk(path);
            const auto sentUnder = [&](const std::string& key) {
                const json* row = liveRow(key);
                return row && row->value("sha256", json()) == sha;
            };
            const auto syncing = syncedBy(path, t_.finalRoots);
            // An item whose bytes on disk already live under its own key, or under the key the
            // final list would use, should have left the queue.
            if (sentUnder(item.storageKey) || (syncing && sentUnder(keyOf(*syncing, path)))) {
                failAtEnd("retry-item-left", path + ": still queued under " + item.storageKey + " though sent as it is");
            }
        }
    }

    // A name that is not UTF-8 can't be synced, and is told as such, not as
    // a type that is not supported when its type is.
    void checkNamesTold() {
        std::set<std::string> told;
        for (const auto& line : t_.lines) {
            constexpr std::string_view prefix = "Unsupported file type skipped: ";
            // Only lines that are not valid UTF-8 are candidates, since only those carry a name
            // that is not UTF-8.
            if (!line.text.starts_with(prefix) || isValidUTF8(line.text)) continue;
            const std::string path = line.text.substr(prefix.size());
            // A type that really is unsupported is told correctly and is passed over.
            if (!FileRules::isSupported(path)) continue;
            if (!told.insert(path).second) continue;
            fail("non-utf8-name-told-unsupported", "\"" + line.text + "\"", t_.stepAt(line.at));
        }
    }

    // ---- second uploads of the same bytes under the same key

    void countSecondUploads() {
        const std::string storage = "/storage/v1/object/" + t_.bucket + "/";
        // Uploads that the backend stored, taken in the order they arrived.
        std::set<std::uint64_t> stored;
        // The serials of uploads the backend stored, taken from their successful applied records.
        for (const auto& request : t_.requests) {
            if (request.applied && is2xx(request.status)) stored.insert(request.serial);
        }
        struct Sent {
            std::size_t bytes = 0;
            Nanos at = 0;
            // bytes holds the body hash that the comparison below checks against.
            bool faulted = false; // the upload itself, its answer lost
        };
        std::map<std::string, Sent> last;
        for (const auto& request : t_.requests) {
            // Arrival records are walked in order, limited to uploads that were stored.
            if (request.applied || request.method != "POST" || !request.path.starts_with(storage) ||
                !stored.contains(request.serial)) {
                continue;
            }
            const std::string key = request.path.substr(storage.size());
            const auto before = last.find(key);
            // A repeat is the same key sent with the same hash as the previous stored upload under
            // it.
            if (before != last.end() && before->second.bytes == request.bodyHash) {
                const Nanos from = before->second.at, to = request.at;
                const auto file = files_.find(key);
                const auto controlled = [&](std::initializer_list<std::string_view> kinds) {
                    return std::any_of(t_.controls.begin(), t_.controls.end(), [&](const Control& c) {
                        return c.at > from && c.at <= to && std::find(kinds.begin(), kinds.end(), c.what) != kinds.end();
                    });
                };
                // The causes are tried in order (change, fault, cut, stop) and the first that
                // matches wins; "none" means nothing explains the repeat.
                std::string cause = "none";
                if (file != files_.end() && touchedWithin(file->second.second, from, to)) {
                    cause = "change";
                } else if (before->second.faulted ||
                           std::any_of(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
                               return !r.applied && (r.faulted || r.dropped) && r.at > from && r.at <= to;
                           })) {
                    cause = "fault";
                } else if (controlled({"kill", "quit", "end"})) {
                    cause = "cut"; // the process ended between the two
                } else if (controlled({"stop", "restart", "switch"})) {
                    cause = "stop"; // a stop, and a start in the same process
                }
                ++outcome_.secondUploads[cause];
                // Only unexplained repeats and stops are noted, and at most 5 notes are kept.
                if ((cause == "none" || cause == "stop") && outcome_.notes.size() < 5) {
                    outcome_.notes.push_back("the same bytes sent twice under " + key + ", " + ms(to - from) +
                                             " apart, " + (cause == "none" ? "with no change, fault or cut" : "a stop") +
                                             " between (step " + std::to_string(t_.stepAt(to)) + ")");
                }
            }
            // The latest stored upload of each key is what the next upload is compared against.
            last[key] = Sent{request.bodyHash, request.at, request.faulted};
        }
    }

    // ---- a writer's folder is kept in step while the writer runs

    void checkWriterBound() {
        // The bound is the longest rescan wait, plus two rescan delays, plus one second. For
        // example, a 2 s wait and a 0.5 s delay give 4 s.
        const Nanos bound = std::chrono::nanoseconds(settings_.maxRescanWait + settings_.rescanDelay * 2 + std::chrono::seconds(1)).count();
        const std::string storage = "/storage/v1/object/" + t_.bucket + "/";
        for (const auto& writer : t_.writers) {
            for (const auto& change : t_.changes) {
                const Nanos at = change.to;
                // Only changes to other files are judged, made while the writer runs, with the
                // whole bound ending before the writer stops.
                if (change.path == writer.path || at < writer.from || at + bound > writer.to) continue;
                // A run of one process over the whole span, without cuts or faults.
                const bool cut = std::any_of(t_.controls.begin(), t_.controls.end(), [&](const Control& c) {
                    // Any control other than a spawn, from 1 ns before the change through the
                    // bound, excuses the change.
                    return c.at >= at - 1 && c.at <= at + bound && c.what != "spawn";
                });
                const bool faulted = std::any_of(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
                    return !r.applied && (r.faulted || r.delayed) && r.at >= at && r.at <= at + bound;
                });
                if (cut || faulted || touchedWithin(change.path, at + 1, at + bound)) continue;
                // The agent that is up then, if one is: a change made while
                // none runs is the next start's to find.
                int process = 0;
                bool up = false;
                // Controls are read in order up to the change. The latest spawn sets the process,
                // and its kill, end or quit marks it down.
                for (const auto& c : t_.controls) {
                    if (c.at > at) break;
                    if (c.what == "spawn") {
                        process = c.process;
                        up = true;
                    } else if (c.process == process && (c.what == "kill" || c.what == "end" || c.what == "quit")) {
                        up = false;
                    }
                }
                if (!up || !syncingThrough(process, at, at + bound)) continue;
                // From and to are both `at`, so the result holds at most the one list in force at
                // the change.
                const auto lists = listsOf(process, at, at);
                if (lists.empty()) continue;
                const auto writerRoot = ownerOf(writer.path, lists.back());
                const auto root = syncedBy(change.path, lists.back());
                // The writer's file and the changed file must be in the same folder that syncs
                // them.
                if (!writerRoot || !root || *root != *writerRoot) continue;
                const std::string key = keyOf(*root, change.path);
                const bool reached = std::any_of(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
                    if (r.at < at || r.at > at + bound) return false;
                    // A file that still exists must be uploaded to its key. A removed file must be
                    // given a delete, of either form, that maps to its key.
                    if (change.exists) return r.applied && r.method == "POST" && r.path == storage + key;
                    return !r.applied && (r.method == "PATCH" || r.method == "POST") && r.path.starts_with("/rest/v1/") &&
                           keyFromDelete(r) == key;
                });
                const bool everSent = std::any_of(t_.requests.begin(), t_.requests.end(), [&](const RequestRecord& r) {
                    return r.applied && r.at < at && r.method == "POST" && r.path == storage + key;
                });
                // A removal counts only if the file had been uploaded before the change.
                if (!reached && (change.exists || everSent)) {
                    fail("writer-starves-folder",
                         change.path + (change.exists ? " changed" : " removed") + " while " + writer.path +
                             " was being written, and did not reach the backend within " + ms(bound),
                         t_.stepAt(at));
                }
            }
        }
    }

    // The key of the row a PATCH targets by id, or of a delete job's file_id; otherwise empty.
    std::string keyFromDelete(const RequestRecord& request) const {
        if (request.method == "PATCH" && request.query.starts_with("id=eq.")) {
            return keyOfRow(request.query.substr(6, request.query.find('&') - 6));
        }
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("kind", "") == "delete") return keyOfRow(body.value("file_id", ""));
        return {};
    }

    const Timeline& t_;
    const BackendEmulator& backend_;
    const Settings& settings_;
    Outcome& outcome_;
    std::map<std::string, std::pair<std::string, std::string>> files_; // key to (folder, file)
    std::unordered_map<std::string, std::vector<const FileChange*>> changesOf_;
    std::map<int, std::vector<const LogLine*>> linesOf_;
    std::map<std::string, json> rows_; // the account's hosted rows by key
    std::map<std::string, std::string> disk_;
};

} // namespace

void checkRun(const Timeline& timeline, const BackendEmulator& backend, const Settings& settings, Outcome& outcome) {
    // A fresh checker runs every check once, appending its findings to the outcome.
    Checker(timeline, backend, settings, outcome).checkAll();
}

} // namespace tarnwell::testing::convergence
