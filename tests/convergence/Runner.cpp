// Carries out a schedule: the file changes on a sandbox tree, the agent as a
// child process driven through its stdin and followed through its stdout,
// kills at log lines and at requests, faults on the loopback backend; then a
// last start without faults, and the checks.
#include "convergence/Timeline.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "State/SessionStore.hpp"
#include "Sync/FileRules.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace tarnwell::testing::convergence {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds the last step that had started by `at`; a time before the first step still maps to step 0.
// For example, with stepTimes {10, 20, 30}, at 25 makes upper_bound point at 30 (index 2), which
// gives step 1. At 20 it also gives step 1, so a step owns the instant it began. At 5 the result
// is begin, which gives 0.
std::size_t Timeline::stepAt(Nanos at) const {
    const auto after = std::upper_bound(stepTimes.begin(), stepTimes.end(), at);
    return after == stepTimes.begin() ? 0 : static_cast<std::size_t>(after - stepTimes.begin() - 1);
}

// The environment variable wins over a compile-time default, and the default wins over a bare
// name. posix_spawn (not posix_spawnp) does not search PATH, so a bare name is resolved against
// the working directory. The writer bound is on only when the variable is exactly "1". Every other
// setting keeps its default.
Settings Settings::fromEnvironment() {
    Settings settings;
    const char* agent = std::getenv("TARNWELL_CONVERGENCE_AGENT");
#ifdef TARNWELL_CONVERGENCE_AGENT
    settings.agent = agent ? agent : TARNWELL_CONVERGENCE_AGENT;
#else
    settings.agent = agent ? agent : "tarnwell-convergence-agent";
#endif
    const char* bound = std::getenv("TARNWELL_CONVERGENCE_WRITER_BOUND");
    settings.writerBound = bound && std::string(bound) == "1";
    return settings;
}

namespace {

// Requires a '/' right after the prefix, so with folder "Q" the path "Q/sub/x" counts and "Qx"
// does not. The folder itself counts too.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The same size and token always give the same bytes, so a schedule step reproduces its file
// exactly. sizeof letters - 1 leaves out the terminating NUL. The two spaces and the newline give
// the text words and lines. A negative size yields an empty string.
std::string content(std::int64_t size, std::uint64_t token) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz  \n";
    std::mt19937_64 random(token);
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), ' ');
    for (auto& c : bytes) c = letters[random() % (sizeof letters - 1)];
    return bytes;
}

// Compares every field to the nanosecond. A rewrite, a rename onto the path, or a change of times
// all make two Stats differ, even when the size is the same.
struct Stat {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const Stat& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// lstat does not follow links. Directories, symlinks and missing paths all give nullopt, so
// snapshots hold regular files only.
std::optional<Stat> statOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Stat{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                static_cast<std::int64_t>(info.st_size), info.st_mtim, info.st_ctim};
}

using Snapshot = std::map<std::string, Stat>;

// Maps each regular file under the tree to its Stat, keyed by its path relative to the tree. If
// iteration fails (for example a folder removed underneath it), the walk stops quietly and the
// snapshot is partial; directories never appear.
Snapshot snapshotOf(const fs::path& tree) {
    Snapshot snapshot;
    std::error_code error;
    // Skips the tree path and its separator. With tree "/t/tree" (7 characters) the prefix is 8,
    // so "/t/tree/P/a" is keyed as "P/a".
    const std::size_t prefix = tree.native().size() + 1;
    for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (auto stat = statOf(it->path())) snapshot.emplace(it->path().native().substr(prefix), *stat);
    }
    return snapshot;
}

// Creates missing parent folders, then truncates or appends. Returns true only if every byte was
// written; an error or a zero-length write stops the loop and gives false. O_CLOEXEC keeps the
// descriptor out of any agent spawned meanwhile.
bool writeFile(const fs::path& path, const std::string& bytes, bool append = false) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == bytes.size();
}

// Sets the access time and the modification time to one value; the kernel still moves the change
// time to now. AT_SYMLINK_NOFOLLOW acts on a link itself rather than on its target.
void setTimes(const fs::path& path, const timespec& modified) {
    const timespec times[2] = {modified, modified};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Puts the separator only between words. A `from` at or past the end gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from, const std::string& separator) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) text += (i > from ? separator : "") + words[i];
    return text;
}

// Owns one run from start to finish: a sandbox, a loopback backend, at most one agent process at a
// time, writer threads, and the timeline of lines, requests, controls and file changes. Three
// threads meet here: the one running the steps, the per-agent stdout reader, and the backend's
// request hook.
class Runner {
public:
    // Ignoring SIGPIPE makes a write to the stdin of a dead agent fail with an error instead of
    // ending the test process. The session is saved into the state folder so the agent starts
    // signed in.
    Runner(const Settings& settings) : settings_(settings), backend_(options()) {
        ::signal(SIGPIPE, SIG_IGN);
        backend_.start();
        timeline_.userID = backend_.addUser("ada@example.com", "secret");
        timeline_.bucket = backend_.bucket();
        timeline_.tree = FileRules::standardizedPath(temp_ / "tree");
        timeline_.queueFile = temp_ / "state" / "retry-queue.json";
        for (const char* dir : {"P/in/deep", "Q/sub", "R", "away"}) fs::create_directories(timeline_.tree / dir);
        fs::create_directories(temp_ / "state");
        const SessionTokens tokens = backend_.issueSession("ada@example.com");
        SessionStore(temp_ / "state" / "session.json", std::nullopt)
            .save(StoredSession{tokens.accessToken, tokens.refreshToken, StoredUser{tokens.userId, std::nullopt}});
        // From here on, every request the backend sees passes through onRequest. That call may
        // kill the agent and drop the request.
        backend_.setRequestHook([this](const RequestEvent& event) { return onRequest(event); });
        // This is the baseline for recordChanges, so the first step reports only what it changed
        // itself.
        snapshot_ = snapshotOf(timeline_.tree);
    }

    // The hook is removed first so that requests still in flight no longer call into a Runner
    // being torn down. Then writers are stopped and joined, and the agent is killed and reaped.
    // The backend stops last.
    ~Runner() {
        backend_.setRequestHook(nullptr);
        stopWriters();
        killAgent();
        reap(5s);
        backend_.stop();
    }

    // Each step's time is recorded before the step runs, which lets stepAt tie later events to it.
    // reap(0ms) notices an agent that ended on its own since the previous step and checks its
    // state files. outcome_ is moved out, so a Runner serves one run.
    Outcome run(const Schedule& schedule) {
        for (const auto& step : schedule) {
            timeline_.stepTimes.push_back(steadyNow());
            reap(0ms);
            perform(step);
            ++outcome_.steps;
        }
        finish(schedule);
        return std::move(outcome_);
    }

private:
    // The backend's background worker starts off; a "worker" step can switch it on.
    static BackendOptions options() {
        BackendOptions options;
        options.worker = WorkerMode::Off;
        options.workerInterval = 100ms;
        return options;
    }

    // ---- the agent

    void spawn() {
        // One pipe feeds the agent's stdin and one carries its stdout. O_CLOEXEC keeps the
        // parent's ends out of the child. The dup2 onto 0 and 1 clears that flag for the child's
        // copies, so the agent keeps them across exec.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Process numbers count every spawn from 1. Each agent gets its own stderr file, named by
        // its number, for reap to quote.
        const int number = ++processCount_;
        const std::string state = (temp_ / "state").string();
        const std::string errors = (temp_ / ("agent-" + std::to_string(number) + ".stderr")).string();
        const auto ms = [](std::chrono::milliseconds value) { return std::to_string(value.count()); };
        std::vector<std::string> args{settings_.agent, "--state", state, "--url", backend_.baseURL(),
                                      "--key", backend_.anonKey(), "--bucket", backend_.bucket(),
                                      "--rescan-delay-ms", ms(settings_.rescanDelay),
                                      "--event-latency-ms", ms(settings_.eventLatency),
                                      "--upload-pause-ms", ms(settings_.uploadPause),
                                      "--folder-check-ms", ms(settings_.folderCheck),
                                      "--max-rescan-wait-ms", ms(settings_.maxRescanWait),
                                      "--failed-upload-rescan-ms", ms(settings_.failedUploadRescan)};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pipe ends become stdin and stdout. Stderr goes to the per-process file, opened fresh
        // for each agent.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int failed = ::posix_spawn(&pid, settings_.agent.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed in the parent either way. Once the agent exits, nothing
        // else holds the stdout pipe's write end, so the reader sees end of file. On failure the
        // parent's ends are closed too, and posix_spawn's error number is reported.
        if (failed != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot run " + settings_.agent + ": " + std::strerror(failed));
        }
        {
            // The reader, the hook and reap read these fields, so they change under the lock.
            // killed_ and quitting_ are reset so that reap judges the new process only by what was
            // asked of it.
            std::lock_guard lock(mutex_);
            pid_ = pid;
            killed_ = false;
            quitting_ = false;
            process_ = number;
            timeline_.controls.push_back(Control{steadyNow(), number, "spawn"});
        }
        input_ = in[1];
        errorsFile_ = errors;
        // There is one reader thread per agent, joined in reap. spawn is called only when alive()
        // is false, and that happens after reap has joined the previous reader. This avoids
        // assigning to a joinable std::thread.
        reader_ = std::thread([this, fd = out[0], number] { readLines(fd, number); });
    }

    // Stays true from spawn until reap has collected the process, including the time between a
    // kill and its reaping.
    bool alive() {
        std::lock_guard lock(mutex_);
        return pid_ > 0;
    }

    // Does nothing once reap has closed the pipe. The write result is ignored because the agent
    // may already be dead; with SIGPIPE ignored, that is only an error. Only the command word
    // before the first tab is recorded as the control.
    void send(const std::string& command) {
        if (input_ < 0) return;
        const std::string line = command + "\n";
        [[maybe_unused]] const ssize_t written = ::write(input_, line.data(), line.size());
        std::lock_guard lock(mutex_);
        timeline_.controls.push_back(Control{steadyNow(), process_, command.substr(0, command.find('\t'))});
    }

    // Called from the reader thread, the hook thread and the step thread. killed_ makes it act
    // once per process, so outcome_.kills counts each agent at most once. It does not wait; reap
    // collects the process.
    void killAgent() {
        std::lock_guard lock(mutex_);
        if (pid_ <= 0 || killed_) return;
        ::kill(pid_, SIGKILL);
        killed_ = true;
        ++outcome_.kills;
        timeline_.controls.push_back(Control{steadyNow(), process_, "kill"});
    }

    // Waits up to `timeout` for the agent to end; once it has, checks what it
    // left on disk. True when no agent runs.
    bool reap(std::chrono::milliseconds timeout) {
        // Polls every 2 ms. With a zero timeout, the process is still checked once before the
        // deadline test.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        bool quitting = false, killed = false;
        int number = 0;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (pid_ <= 0) return true;
                // WNOHANG keeps the lock short, which matters because the reader and the hook need
                // it while the agent runs.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = 0;
                    quitting = quitting_;
                    killed = killed_;
                    number = process_;
                    timeline_.controls.push_back(Control{steadyNow(), number, "end"});
                    break;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        ::close(input_);
        input_ = -1;
        // Closing stdin and then joining is safe here: the agent has exited, so its stdout pipe is
        // at end of file and readLines returns.
        if (reader_.joinable()) reader_.join();
        ++outcome_.processEnds;
        const std::size_t step = outcome_.steps;
        // An end is expected only when it matches what was asked: SIGKILL after killAgent, or exit
        // status 0 after quit. For example, a quit answered by signal 11 is "quit-failed", while
        // an unasked exit with status 1 is "agent-died".
        const bool killedAsPlanned = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const bool quitCleanly = quitting && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!killedAsPlanned && !quitCleanly) {
            std::ostringstream detail;
            detail << "agent " << number << " ended "
                   << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                           : "with status " + std::to_string(WEXITSTATUS(status)))
                   << (quitting ? " after quit" : " unasked") << "; its stderr ends with:\n"
                   << tailOf(errorsFile_);
            outcome_.violations.push_back(Violation{quitting ? "quit-failed" : "agent-died", detail.str(), step});
        }
        // State files are checked after every end, planned or not, so a kill at any instant that
        // leaves them unreadable is charged to the current step.
        for (auto& violation : checkStateFiles(temp_ / "state")) {
            violation.step = step;
            violation.detail = "after agent " + std::to_string(number) + (killed ? " was killed" : " ended") +
                               ": " + violation.detail;
            outcome_.violations.push_back(std::move(violation));
        }
        return true;
    }

    // Keeps only the last 4000 characters so that a violation's detail stays short.
    static std::string tailOf(const std::string& file) {
        const std::string text = TempDir::read(file);
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // Runs on the reader thread and splits output at '\n'. A final line without a newline is
    // dropped at end of file. EINTR is retried; any other error or end of file stops the loop.
    void readLines(int fd, int number) {
        std::string pending;
        char buffer[8192];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                onLine(pending.substr(0, end), number);
                pending.erase(0, end + 1);
            }
        }
        ::close(fd);
    }

    // Expects "<time> <thread>|<text>" and uses the leading number as the line's time. For
    // example, "123 main|Initial scan complete" gives at 123, thread "main", and text "Initial
    // scan complete". A line with no space, no bar, or a bar before the space (such as "a|b c") is
    // kept whole and stamped with the time it arrived.
    void onLine(const std::string& raw, int number) {
        LogLine line;
        line.process = number;
        const auto space = raw.find(' '), bar = raw.find('|');
        if (space == std::string::npos || bar == std::string::npos || bar < space) {
            line.at = steadyNow();
            line.text = raw;
        } else {
            line.at = std::stoll(raw.substr(0, space));
            line.thread = raw.substr(space + 1, bar - space - 1);
            line.text = raw.substr(bar + 1);
        }
        bool fire = false;
        {
            std::lock_guard lock(mutex_);
            lastActivity_ = steadyNow();
            // Only the first matching line trigger counts down for each line. At zero it is
            // removed and fires; for example, a count of 3 kills on the third line that starts
            // with its prefix.
            for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
                if (it->kind == "line" && line.text.starts_with(it->prefix) &&
                    --it->remaining == 0) {
                    triggers_.erase(it);
                    fire = true;
                    break;
                }
            }
            timeline_.lines.push_back(std::move(line));
        }
        // killAgent takes mutex_ itself, and std::mutex is not recursive, so the kill waits until
        // the block above has released it.
        if (fire) killAgent();
    }

    // The backend calls this at two stages of a request: on arrival and once applied. Returning
    // true tells it to drop the request. Upload bodies (paths under /storage/) are kept only as a
    // hash so the timeline stays small; other bodies are kept whole.
    bool onRequest(const RequestEvent& event) {
        RequestRecord record;
        record.at = steadyNow();
        record.applied = event.stage == RequestStage::Applied;
        record.serial = event.serial;
        record.method = event.method;
        record.path = event.path;
        record.query = event.query;
        const bool upload = event.path.starts_with("/storage/");
        if (event.body) {
            if (!upload) record.body = *event.body;
            record.bodyHash = std::hash<std::string>()(*event.body);
        }
        record.faulted = event.faulted;
        record.delayed = event.delayed;
        record.handled = event.handled;
        record.status = event.status;
        bool fire = false;
        {
            std::lock_guard lock(mutex_);
            record.process = process_;
            lastActivity_ = record.at;
            const std::string stage = record.applied ? "applied" : "arrived";
            for (auto it = triggers_.begin(); it != triggers_.end(); ++it) {
                // The method must match exactly and the path by prefix. An arrival trigger counts
                // only requests the backend handles, while an applied trigger counts every applied
                // request.
                if (it->kind == stage && it->method == event.method && event.path.starts_with(it->prefix) &&
                    (record.applied || event.handled) && --it->remaining == 0) {
                    triggers_.erase(it);
                    fire = true;
                    break;
                }
            }
        }
        if (fire) killAgent();
        // Killed as it arrived: the backend never sees it, as when the
        // process dies with the request still on its way.
        const bool drop = fire && !record.applied;
        // A kill at the applied stage does not drop the request, because the backend has already
        // carried it out.
        record.dropped = drop;
        std::lock_guard lock(mutex_);
        // Arrivals are counted only at the arrival stage, so each request counts once in arrivals_
        // and in the fault count.
        if (!record.applied) {
            ++arrivals_;
            if (record.faulted || record.delayed) ++outcome_.faults;
        }
        timeline_.requests.push_back(std::move(record));
        return drop;
    }

    // ---- steps

    std::vector<std::string> absoluteRoots(const Step& step) {
        // Every word after the mode is a root relative to the tree. rootsEver keeps every root
        // ever asked for, for the checks.
        std::vector<std::string> roots;
        for (std::size_t i = 1; i < step.words.size(); ++i) {
            roots.push_back(timeline_.absolute(step.words[i]));
            timeline_.rootsEver.insert(step.words[i]);
        }
        return roots;
    }

    // The first word is the mode. The result reads "mode<TAB>root1<TAB>root2…" with absolute
    // roots. finalRoots_ keeps the relative roots of the latest start or switch so that the last
    // run can reuse them.
    std::string runCommand(const Step& step) {
        mode_ = step.words.empty() ? "ultra" : step.words[0];
        roots_ = absoluteRoots(step);
        finalRoots_.assign(step.words.begin() + 1, step.words.end());
        return mode_ + "\t" + joined(roots_, 0, "\t");
    }

    // Steps not matched here, including known verbs with too few words, go to changeFiles, which
    // ignores anything it does not know. "start" or "switch" spawns an agent and sends "start"
    // when none runs; when one runs, it sends the step's own verb.
    void perform(const Step& step) {
        const auto& v = step.verb;
        const auto& w = step.words;
        if (v == "start" || v == "switch") {
            if (w.size() < 2) return;
            const std::string command = runCommand(step);
            if (!alive()) {
                spawn();
                send("start\t" + command);
            } else {
                send(v + "\t" + command);
            }
        } else if (v == "restart" || v == "stop") {
            if (alive()) send(v);
        } else if (v == "quit") {
            quit();
        } else if (v == "kill") {
            killAgent();
            // Waits up to 10 s so that the next step sees no agent and can spawn a fresh one.
            reap(10s);
        } else if (v == "killon" && w.size() >= 3) {
            std::lock_guard lock(mutex_);
            // Two forms are accepted: "killon line <prefix> <count>" and "killon <arrived|applied>
            // <method> <path-prefix> <count>". A count below 1, or one that is not a number,
            // becomes 1.
            if (w[0] == "line") {
                triggers_.push_back(Trigger{"line", w[1], "", std::max(1, std::atoi(w[2].c_str()))});
            } else if (w.size() >= 4) {
                triggers_.push_back(Trigger{w[0], w[2], w[1], std::max(1, std::atoi(w[3].c_str()))});
            }
        } else if (v == "fault" && w.size() >= 4) {
            // Form: "fault <kind> <method> <path-prefix> <count>".
            backend_.injectFault(faultOf(w[0], w[1], w[2], std::atoi(w[3].c_str())));
        } else if (v == "worker" && !w.empty()) {
            // "done" switches the worker on; any other word switches it off.
            backend_.setWorkerMode(w[0] == "done" ? WorkerMode::Done : WorkerMode::Off);
        } else if (v == "wait" && !w.empty()) {
            pass(std::chrono::milliseconds(std::atoi(w[0].c_str())));
        } else if (v == "settle" && !w.empty()) {
            settle(std::chrono::milliseconds(std::atoi(w[0].c_str())), 5s);
        } else if (v == "writer" && w.size() >= 2) {
            startWriter(w[0], std::chrono::milliseconds(std::atoi(w[1].c_str())));
        } else {
            changeFiles(step);
        }
    }

    // Each named kind sets its own mix of flags: portal answers 200 with an HTML page, slow adds a
    // 400 ms delay, and the drop and cut kinds close the connection in different ways. Any other
    // kind is read as a status number, and a count below 1 becomes 1.
    static Fault faultOf(const std::string& kind, const std::string& method, const std::string& path, int count) {
        Fault fault;
        fault.method = method;
        fault.pathPrefix = path;
        fault.count = std::max(1, count);
        if (kind == "portal") {
            fault.status = 200;
            fault.body = "<!DOCTYPE html><html><body>Sign in to use this network</body></html>";
            fault.contentType = "text/html";
        } else if (kind == "drop-before") {
            fault.closeWithoutAnswer = true;
        } else if (kind == "drop-after") {
            fault.closeWithoutAnswer = true;
            fault.passThrough = true;
        } else if (kind == "cut-body") {
            fault.passThrough = true;
            fault.dropConnection = true;
        } else if (kind == "slow") {
            fault.passThrough = true;
            fault.delay = 400ms;
        } else {
            fault.status = std::atoi(kind.c_str());
        }
        return fault;
    }

    // quitting_ is set before "quit" is sent, so reap counts exit status 0 as clean. If the agent
    // hangs and is then killed, reap sees killed_ and SIGKILL and adds no second violation besides
    // "quit-hangs".
    void quit() {
        if (!alive()) return;
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
        }
        send("quit");
        if (!reap(20s)) {
            outcome_.violations.push_back(
                Violation{"quit-hangs", "the agent did not exit within 20 s of \"quit\"", outcome_.steps});
            killAgent();
            reap(10s);
        }
    }

    // Lets time pass, looking after the agent meanwhile.
    void pass(std::chrono::milliseconds duration) {
        // Sleeps in slices of at most 5 ms and reaps in each slice, so an agent's end is noticed
        // and checked close to when it happens.
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            reap(0ms);
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5ms, end - std::chrono::steady_clock::now()));
        }
    }

    // Waits until neither a log line nor a request came for `quiet`.
    bool settle(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        const Nanos began = steadyNow();
        while (std::chrono::steady_clock::now() < end) {
            reap(0ms);
            {
                std::lock_guard lock(mutex_);
                if (steadyNow() - std::max(began, lastActivity_) >= std::chrono::nanoseconds(quiet).count()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void startWriter(const std::string& path, std::chrono::milliseconds duration) {
        const fs::path file = timeline_.tree / path;
        // Appends happen every quarter of the rescan delay, but never more often than every 20 ms.
        // A 200 ms delay gives 50 ms; a 40 ms delay gives 20 ms.
        const auto interval = std::max<std::chrono::milliseconds>(20ms, settings_.rescanDelay / 4);
        // Appends change the content, so an earlier samekeep on this path no longer holds.
        timeline_.timesPutBack.erase(path);
        timeline_.everSeen.insert(path);
        // The thread owns copies of the path and file. Its appends show up in the timeline's
        // changes only when the next file step takes a snapshot. WriterSpan is recorded under the
        // lock once the thread stops or its time is up.
        writers_.emplace_back([this, file, path, duration, interval](std::stop_token stop) {
            const Nanos from = steadyNow();
            const auto end = std::chrono::steady_clock::now() + duration;
            // Tokens start at 1 and increase, so each append's bytes differ from the last.
            std::uint64_t token = 1;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
                writeFile(file, content(64, token++), true);
                std::this_thread::sleep_for(interval);
            }
            std::lock_guard lock(mutex_);
            timeline_.writers.push_back(WriterSpan{path, from, steadyNow()});
        });
    }

    // Asks each writer to stop; clearing the jthreads then joins them, which waits out a writer's
    // current sleep.
    void stopWriters() {
        for (auto& writer : writers_) writer.request_stop();
        writers_.clear();
    }

    // Joins without asking writers to stop, so each one runs its full duration before the last run
    // begins.
    void awaitWriters() {
        for (auto& writer : writers_) writer.join();
        writers_.clear();
    }

    // A change of files; a step that can't be done (a file a shrunk schedule
    // never made) changes nothing.
    void changeFiles(const Step& step) {
        // `before` and `from` are taken before anything is touched. Most verbs need the file to
        // exist already; without it, the step ends at the final else.
        const auto& v = step.verb;
        const auto& w = step.words;
        if (w.empty()) return;
        const fs::path path = timeline_.tree / w[0];
        const auto before = statOf(path);
        const Nanos from = steadyNow();
        std::error_code ignored;
        // A missing word counts as 0.
        const auto number = [&](std::size_t i) { return i < w.size() ? std::stoll(w[i]) : 0LL; };
        const auto token = [&](std::size_t i) { return i < w.size() ? std::stoull(w[i]) : 0ULL; };
        bool contentChanged = true;
        if (v == "write" && w.size() >= 3) {
            // "write <path> <size> <token>" creates the file or replaces it.
            writeFile(path, content(number(1), token(2)));
        } else if (v == "append" && before && w.size() >= 3) {
            writeFile(path, content(number(1), token(2)), true);
        } else if (v == "shrink" && before) {
            ::truncate(path.c_str(), std::max<std::int64_t>(0, before->size - number(1)));
        } else if (v == "truncate" && before) {
            ::truncate(path.c_str(), 0);
        } else if ((v == "same" || v == "samekeep") && before && w.size() >= 2) {
            // Same size, new bytes. For samekeep the old modification time is then put back, so a
            // size-and-time test sees no change. A file of size 0 is not listed, because its bytes
            // cannot differ.
            writeFile(path, content(before->size, token(1)));
            if (v == "samekeep") {
                setTimes(path, before->modified);
                if (before->size > 0) timeline_.timesPutBack.insert(w[0]);
            }
        } else if (v == "touch" && before) {
            // Content stays the same and the time moves exactly one second later.
            contentChanged = false;
            const timespec now{before->modified.tv_sec + 1, before->modified.tv_nsec};
            setTimes(path, now);
        } else if (v == "atomic" && before && w.size() >= 3) {
            // The new bytes are written beside the file and renamed over it, so the path never
            // shows half a file and gets a new inode. If the write fails, the file is left as it
            // was.
            const fs::path beside = path.string() + ".tmp";
            if (writeFile(beside, content(number(1), token(2)))) fs::rename(beside, path, ignored);
        } else if (v == "mv" && w.size() >= 2) {
            // A file or a folder moves. Listed paths at the destination are forgotten because they
            // were replaced, and those under the source are rewritten under the destination. For
            // example, with "mv P/a Q/b", the entry "P/a/x" becomes "Q/b/x". If the rename fails,
            // nothing is updated.
            const fs::path to = timeline_.tree / w[1];
            fs::create_directories(to.parent_path(), ignored);
            std::error_code error;
            fs::rename(path, to, error);
            if (!error) {
                std::set<std::string> moved;
                std::erase_if(timeline_.timesPutBack, [&](const std::string& p) { return isAtOrBelow(p, w[1]); });
                std::erase_if(timeline_.timesPutBack, [&](const std::string& p) {
                    if (!isAtOrBelow(p, w[0])) return false;
                    moved.insert(w[1] + p.substr(w[0].size()));
                    return true;
                });
                timeline_.timesPutBack.merge(moved);
            }
            contentChanged = false;
        } else if (v == "rm") {
            // Removes recursively and forgets every listed path at or under it.
            fs::remove_all(path, ignored);
            std::erase_if(timeline_.timesPutBack, [&](const std::string& p) { return isAtOrBelow(p, w[0]); });
            contentChanged = false;
        } else if (v == "mkdir") {
            fs::create_directories(path, ignored);
        } else if (v == "tree" && w.size() >= 3) {
            fs::path dir = path;
            // Builds nested folders l1…lN, each holding f.md of 100+level bytes with the seed
            // token+level. For example, "tree P/t 2 7" makes P/t/l1/f.md (101 bytes, seed 8) and
            // P/t/l1/l2/f.md (102 bytes, seed 9).
            for (long long level = 1; level <= number(1); ++level) {
                dir /= "l" + std::to_string(level);
                writeFile(dir / "f.md", content(100 + level, token(2) + static_cast<std::uint64_t>(level)));
            }
        } else {
            // Nothing is recorded for a step that did nothing, not even a snapshot.
            return;
        }
        // A real content change undoes an earlier samekeep on the same path.
        if (contentChanged && v != "samekeep" && v != "tree" && v != "mkdir") timeline_.timesPutBack.erase(w[0]);
        // Writes within one tick of the file system's clock keep the time: a
        // file that comes back to a size and time it had before, with other
        // bytes, is given a later time, so that it still looks changed to a
        // test of size and time (only samekeep means to fool that test).
        if (v != "samekeep") {
            // Moved files may land on a size and time that the destination paths had before, so
            // every file now under the destination is checked.
            if (v == "mv" && w.size() >= 2) {
                for (const auto& [moved, stat] : snapshotOf(timeline_.tree)) {
                    if (isAtOrBelow(moved, w[1])) keepTimeApart(moved);
                }
            } else if (contentChanged) {
                keepTimeApart(w[0]);
            }
        }
        recordChanges(from);
    }

    // While the file's current size and modification time match a pair seen before at this path,
    // the time moves 1 ms later and the file is checked again. For example, with (64, T) already
    // seen and the file now at 64 bytes and time T, it becomes T+1ms. The nanoseconds carry into
    // seconds at one billion.
    void keepTimeApart(const std::string& file) {
        const fs::path path = timeline_.tree / file;
        const auto& seen = versions_[file];
        for (auto now = statOf(path); now && seen.contains({now->size, nanosOf(now->modified)}); now = statOf(path)) {
            timespec later = now->modified;
            later.tv_nsec += 1'000'000;
            if (later.tv_nsec >= 1'000'000'000) {
                later.tv_nsec -= 1'000'000'000;
                ++later.tv_sec;
            }
            setTimes(path, later);
        }
    }

    // For example, {2 s, 5 ns} gives 2000000005.
    static std::int64_t nanosOf(const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    // Compares the tree with the previous snapshot. A file that is new, or differs in any Stat
    // field, becomes an "exists" change; a file that vanished becomes a "gone" change. Both are
    // stamped with [from, to]. Changes made since the previous snapshot by writers or by the agent
    // also land in this interval. Each file's size and time are added to versions_.
    void recordChanges(Nanos from) {
        Snapshot now = snapshotOf(timeline_.tree);
        const Nanos to = steadyNow();
        std::lock_guard lock(mutex_);
        for (const auto& [path, stat] : now) {
            timeline_.everSeen.insert(path);
            versions_[path].emplace(stat.size, nanosOf(stat.modified));
            const auto old = snapshot_.find(path);
            if (old == snapshot_.end() || !(old->second == stat)) {
                timeline_.changes.push_back(FileChange{from, to, path, true});
            }
        }
        for (const auto& [path, stat] : snapshot_) {
            if (!now.contains(path)) timeline_.changes.push_back(FileChange{from, to, path, false});
        }
        snapshot_ = std::move(now);
    }

    // ---- the end: one more start without faults, then the checks

    std::size_t inFlight() {
        // Counts requests that arrived but are not yet in the backend's log. The min keeps the
        // subtraction from wrapping if the log holds more.
        std::lock_guard lock(mutex_);
        return arrivals_ - std::min(arrivals_, backend_.requests().size());
    }

    void awaitRequests() {
        // Waits at most 1000 × 5 ms, about 5 s.
        for (int i = 0; i < 1000 && inFlight() > 0; ++i) std::this_thread::sleep_for(5ms);
    }

    // Order matters here. Triggers and faults are cleared so that nothing disturbs the last run,
    // writers finish, and the agent quits. The tree is then recorded, and one more start runs in
    // "ultra" mode on the latest roots, or "P" if none were given. A new step time gives its
    // events the index schedule.size().
    void finish(const Schedule& schedule) {
        {
            std::lock_guard lock(mutex_);
            triggers_.clear();
        }
        backend_.clearFaults();
        awaitWriters();
        quit();
        awaitRequests();
        recordChanges(steadyNow());
        timeline_.finalRoots = finalRoots_.empty() ? std::vector<std::string>{"P"} : finalRoots_;
        Step last{"start", {"ultra"}};
        last.words.insert(last.words.end(), timeline_.finalRoots.begin(), timeline_.finalRoots.end());
        timeline_.stepTimes.push_back(steadyNow());
        bool complete = false;
        // There are up to three tries. Each spawns an agent if needed and waits up to 90 s for
        // that process to log "Initial scan complete". A line starting with "agent: start failed"
        // ends the try early, and so does the agent's end.
        for (int attempt = 0; attempt < 3 && !complete; ++attempt) {
            if (!alive()) spawn();
            const int number = process_;
            send("start\t" + runCommand(last));
            const auto deadline = std::chrono::steady_clock::now() + 90s;
            while (!complete && std::chrono::steady_clock::now() < deadline && alive()) {
                {
                    std::lock_guard lock(mutex_);
                    bool failed = false;
                    for (const auto& line : timeline_.lines) {
                        if (line.process != number) continue;
                        complete = complete || line.text == "Initial scan complete";
                        failed = failed || line.text.starts_with("agent: start failed");
                    }
                    if (failed && !complete) break;
                }
                std::this_thread::sleep_for(5ms);
            }
            if (!complete) {
                // An unfinished try is quit, and a short pause comes before the next spawn.
                quit();
                std::this_thread::sleep_for(200ms);
            }
        }
        if (!complete) {
            outcome_.violations.push_back(Violation{
                "last-run-incomplete", "the last start without faults did not finish its initial scan", schedule.size()});
        }
        // Quiet means at least 1 s or six rescan delays, whichever is longer (250 ms gives 1500
        // ms), bounded at 30 s. This lets work after the scan finish before the quit.
        settle(std::max<std::chrono::milliseconds>(1000ms, settings_.rescanDelay * 6), 30s);
        quit();
        awaitRequests();
        {
            std::lock_guard lock(mutex_);
            outcome_.requests = arrivals_;
        }
        // The checks run only after a complete last run; otherwise "last-run-incomplete" stands
        // alone.
        if (complete) checkRun(timeline_, backend_, settings_, outcome_);
        if (const char* trace = std::getenv("TARNWELL_CONVERGENCE_TRACE")) writeTrace(schedule, trace);
        // No violation may point past schedule.size(), the index of the last start.
        for (auto& violation : outcome_.violations) violation.step = std::min(violation.step, schedule.size());
    }

    // Everything the run recorded, in time order, as text.
    void writeTrace(const Schedule& schedule, const std::string& file) {
        // Times are shown in milliseconds from the first step. The multimap orders events by time
        // and keeps equal times in insertion order. Indentation tells the kinds apart. Request
        // bodies appear only up to 300 characters, and upload bodies were never stored.
        std::multimap<Nanos, std::string> events;
        const Nanos zero = timeline_.stepTimes.empty() ? 0 : timeline_.stepTimes.front();
        for (std::size_t i = 0; i < timeline_.stepTimes.size(); ++i) {
            events.emplace(timeline_.stepTimes[i], "step " + std::to_string(i) + ": " +
                                                       (i < schedule.size() ? toText({schedule[i]}) : "(last start)\n"));
        }
        for (const auto& line : timeline_.lines) {
            events.emplace(line.at, "  agent " + std::to_string(line.process) + " [" + line.thread + "] " + line.text + "\n");
        }
        for (const auto& r : timeline_.requests) {
            events.emplace(r.at, std::string("    ") + (r.applied ? "applied " : "arrived ") + r.method + " " + r.path +
                                     (r.query.empty() ? "" : "?" + r.query) + (r.faulted ? " FAULT" : "") + (r.delayed ? " SLOW" : "") +
                                     (r.dropped ? " DROPPED" : "") + (r.applied ? " " + std::to_string(r.status) : "") +
                                     (r.body.empty() || r.body.size() > 300 ? "" : " " + r.body) + "\n");
        }
        for (const auto& c : timeline_.changes) {
            events.emplace(c.to, "    file " + c.path + (c.exists ? " changed" : " gone") + "\n");
        }
        for (const auto& c : timeline_.controls) {
            events.emplace(c.at, "  control " + std::to_string(c.process) + " " + c.what + "\n");
        }
        std::ofstream out(file);
        for (const auto& [at, text] : events) out << (at - zero) / 1'000'000 << "ms " << text;
    }

    // remaining counts the matching events still needed before the agent is killed.
    struct Trigger {
        std::string kind;    // line, arrived or applied
        std::string prefix;  // of the line or the request's path
        std::string method;
        int remaining = 1;
    };

    // This is a reference, so the Settings must outlive the Runner; the free run() passes in its
    // own argument.
    const Settings& settings_;
    // Declared before backend_ and timeline_, so it exists before either. The tree and the state
    // folder live inside it.
    TempDir temp_;
    BackendEmulator backend_;
    Outcome outcome_;

    // Guards the timeline, the triggers and the process's state.
    std::mutex mutex_;
    Timeline timeline_;
    std::vector<Trigger> triggers_;
    pid_t pid_ = 0;
    int process_ = 0;
    bool killed_ = false;
    bool quitting_ = false;
    // The time of the latest log line or request, as read by settle.
    Nanos lastActivity_ = 0;
    // Requests seen at the arrival stage; finish turns this into outcome_.requests.
    std::size_t arrivals_ = 0;

    // The fields from here on are used only by the thread that runs the steps.
    int processCount_ = 0;
    int input_ = -1;
    std::string errorsFile_;
    std::thread reader_;
    std::vector<std::jthread> writers_;
    Snapshot snapshot_;
    // Every size and time each file was seen with.
    std::map<std::string, std::set<std::pair<std::int64_t, std::int64_t>>> versions_;
    // These describe the latest start or switch. finalRoots_ stays empty until one happens.
    std::string mode_ = "ultra";
    std::vector<std::string> roots_;
    std::vector<std::string> finalRoots_;
};

} // namespace

// A fresh Runner per schedule gives each run its own sandbox, backend and agent.
Outcome run(const Schedule& schedule, const Settings& settings) { return Runner(settings).run(schedule); }

Schedule shrink(const Schedule& schedule, const Settings& settings, const std::string& kind,
                std::chrono::seconds budget, int attempts) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // Runs depend on timing, so a candidate gets up to `attempts` runs, and a single hit counts.
    // The step of the first matching violation is reported through `step`.
    const auto failing = [&](const Schedule& candidate, std::size_t* step) {
        for (int i = 0; i < attempts; ++i) {
            const Outcome outcome = run(candidate, settings);
            for (const auto& violation : outcome.violations) {
                if (violation.kind != kind) continue;
                if (step) *step = violation.step;
                return true;
            }
            // A kind of second upload ("second-upload:stop") is shrunk as a violation is.
            if (kind.starts_with("second-upload:") && outcome.secondUploads.contains(kind.substr(14))) return true;
        }
        return false;
    };
    Schedule current = schedule;
    // What follows the step where it was first seen is not needed to see it.
    std::size_t seenAt = current.size();
    // For example, with 10 steps and the violation seen at step 3, the first 4 steps are tried.
    // They are kept only if they still fail.
    if (failing(current, &seenAt) && seenAt + 1 < current.size()) {
        Schedule prefix(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(seenAt + 1));
        if (failing(prefix, nullptr)) current = std::move(prefix);
    }
    // Drops chunks of steps, halving the chunk size each pass. After a successful drop the same
    // start is tried again on the shorter schedule; otherwise start moves on by one chunk. The
    // chunk size is not recomputed from the shrunken schedule, and the deadline can end the search
    // at any point.
    for (std::size_t chunk = std::max<std::size_t>(1, current.size() / 2); std::chrono::steady_clock::now() < deadline;) {
        bool dropped = false;
        for (std::size_t start = 0; start < current.size() && std::chrono::steady_clock::now() < deadline;) {
            Schedule candidate = current;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                            candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, current.size())));
            if (failing(candidate, nullptr)) {
                current = std::move(candidate);
                dropped = true;
            } else {
                start += chunk;
            }
        }
        // The search ends only after a full pass with chunk 1 removes nothing; until then, passes
        // with chunk 1 repeat.
        if (chunk == 1 && !dropped) break;
        chunk = std::max<std::size_t>(1, chunk / 2);
    }
    return current;
}

} // namespace tarnwell::testing::convergence
