// The sync agent as the convergence test runs it: the real coordinator with
// the real state stores in a folder of its own, against the backend at the
// given address, driven by one command a line on stdin:
//   start <mode> <folder>...   a start (ignored by a coordinator that runs)
//   switch <mode> <folder>...  a stop, then a start with the new list
//   restart                    a stop and a start of the same list at once
//   stop
//   quit                       as closing the window: the coordinator shuts
//                              down, and the agent exits with status 0
// Fields are separated by tabs; the end of stdin counts as "quit". Every log
// line goes to stdout at once as "<steady-clock ns> <thread>|<line>", the
// thread being a small number (one per thread that logs) or "agent" for the
// agent's own lines ("ready", "bye"). A start's thread ends with a line
// "agent: start returned" or "agent: start failed: ..." of its own tag. The
// parent follows a run this way, and kills it with SIGKILL at any line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Client/SupabaseHTTPClient.hpp"
#include "State/LocalDatabase.hpp"
#include "State/RetryQueueStore.hpp"
#include "State/SessionStore.hpp"
#include "Sync/SyncCoordinator.hpp"

namespace {

using namespace tarnwell;

std::mutex outputMutex;
std::atomic<int> nextThreadTag{1};

void emit(const std::string& tag, const std::string& line) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::lock_guard lock(outputMutex);
    std::fprintf(stdout, "%lld %s|%s\n", static_cast<long long>(now), tag.c_str(), line.c_str());
    std::fflush(stdout);
}

// The tag of the calling thread, the same for every line it logs.
std::string threadTag() {
    thread_local const int tag = nextThreadTag++;
    return std::to_string(tag);
}

void logLine(const std::string& line) { emit(threadTag(), line); }

void say(const std::string& line) { emit("agent", line); }

struct Flags {
    std::string state, url, key, bucket = "files";
    std::map<std::string, long> milliseconds;

    std::chrono::milliseconds ms(const std::string& name, long fallback) const {
        const auto found = milliseconds.find(name);
        return std::chrono::milliseconds(found == milliseconds.end() ? fallback : found->second);
    }
};

// The one place where the timing flags become the coordinator's delays.
// "max-rescan-wait-ms" (the longest a folder that keeps changing waits for
// its rescan) and "failed-upload-rescan-ms" (the first wait before a folder
// whose uploads failed is rescanned) are read and map here to the fields of
// the same meaning once the coordinator has them.
SyncCoordinatorTiming timingFrom(const Flags& flags) {
    SyncCoordinatorTiming timing;
    timing.rescanDelay = flags.ms("rescan-delay-ms", 150);
    timing.eventLatency = flags.ms("event-latency-ms", 50);
    timing.folderCheckInterval = flags.ms("folder-check-ms", 100);
    timing.uploadPause = flags.ms("upload-pause-ms", 3);
    timing.rescanMaxWait = flags.ms("max-rescan-wait-ms", 2250);
    timing.retryDelay = flags.ms("failed-upload-rescan-ms", 2250);
    timing.retryDelayMax = flags.ms("failed-upload-rescan-max-ms", 45000);
    return timing;
}

std::optional<Flags> parse(int argc, char** argv) {
    Flags flags;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--state") flags.state = value;
        else if (name == "--url") flags.url = value;
        else if (name == "--key") flags.key = value;
        else if (name == "--bucket") flags.bucket = value;
        else if (name.starts_with("--") && name.ends_with("-ms")) flags.milliseconds[name.substr(2)] = std::stol(value);
        else return std::nullopt;
    }
    if (argc % 2 == 0 || flags.state.empty() || flags.url.empty() || flags.key.empty()) return std::nullopt;
    return flags;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const auto flags = parse(argc, argv);
    if (!flags) {
        std::fprintf(stderr,
                     "usage: %s --state DIR --url URL --key KEY [--bucket NAME] [--<name>-ms N]...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path state(flags->state);
    PublicConfig config;
    config.supabaseURL = flags->url;
    config.supabaseAnonKey = flags->key;
    config.filesBucket = flags->bucket;
    config.dashboardURL = "http://127.0.0.1/dashboard";
    auto sessions = std::make_shared<SessionStore>(state / "session.json", std::nullopt);
    auto database = std::make_shared<LocalDatabase>(state / "state.sqlite3", std::nullopt);
    auto retryQueue = std::make_shared<RetryQueueStore>(state / "retry-queue.json", std::nullopt);
    auto client = std::make_shared<SupabaseHTTPClient>(config, sessions);
    auto coordinator =
        std::make_unique<SyncCoordinator>(config, client, database, retryQueue, sessions, timingFrom(*flags));
    coordinator->setLogHandler(logLine);
    say("ready");

    std::vector<std::thread> starts;
    std::vector<std::string> roots;
    SyncMode mode = SyncMode::ultra;
    // Each start runs on a thread of its own; the next command is read once
    // it has claimed the run (or returned at once), so commands keep their order.
    const auto start = [&] {
        std::promise<void> begun;
        auto claimed = begun.get_future();
        starts.emplace_back([&coordinator, roots, mode, begun = std::move(begun)]() mutable {
            bool told = false;
            try {
                coordinator->startSync(roots, mode, [&] {
                    told = true;
                    begun.set_value();
                });
                emit(threadTag(), "agent: start returned");
            } catch (const std::exception& error) {
                emit(threadTag(), std::string("agent: start failed: ") + error.what());
            }
            if (!told) begun.set_value();
        });
        claimed.wait();
    };

    for (std::string line; std::getline(std::cin, line);) {
        const auto words = fields(line);
        const std::string& verb = words[0];
        if ((verb == "start" || verb == "switch") && words.size() >= 3) {
            if (verb == "switch") coordinator->stopSync();
            mode = sync_mode::fromRawValue(words[1]).value_or(SyncMode::ultra);
            roots.assign(words.begin() + 2, words.end());
            start();
        } else if (verb == "restart") {
            coordinator->stopSync();
            if (!roots.empty()) start();
        } else if (verb == "stop") {
            coordinator->stopSync();
        } else if (verb == "quit") {
            break;
        } else {
            say("unknown command: " + line);
        }
    }
    coordinator->shutdown();
    for (auto& thread : starts) thread.join();
    coordinator.reset();
    say("bye");
    return 0;
}
