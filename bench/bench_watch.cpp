// How soon a watched folder is in step again, with the program's own delays:
// while another program keeps writing to one file in it (a download of a type
// never synced, or a document, once a second or faster), and after the
// network comes back from an outage. Prints, for each writer, the seconds
// until a document made 1 s in is live and one removed 1 s in is withdrawn
// (target: within 35 s while the writer runs), and the seconds from the
// network's return until an upload refused during a 20 s outage is live with
// nothing else changing (target: within 45 s). Takes about two minutes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BackendEmulator.hpp"
#include "BenchSupport.hpp"
#include "Client/SupabaseHTTPClient.hpp"
#include "State/RetryQueueStore.hpp"
#include "State/SessionStore.hpp"
#include "Sync/FileRules.hpp"
#include "Sync/SyncCoordinator.hpp"

using namespace tarnwell;
using namespace tarnwell::bench;
using namespace std::chrono_literals;

namespace {

struct Agent {
    Agent(testing::BackendEmulator& backend, const std::filesystem::path& state) {
        config.supabaseURL = backend.baseURL();
        config.supabaseAnonKey = backend.anonKey();
        config.filesBucket = backend.bucket();
        config.dashboardURL = "http://127.0.0.1/";
        sessions = std::make_shared<SessionStore>(state / "session.json", std::nullopt);
        const auto tokens = backend.issueSession("bench@example.com");
        userID = tokens.userId;
        sessions->save(StoredSession{tokens.accessToken, tokens.refreshToken, StoredUser{tokens.userId, std::nullopt}});
        coordinator = std::make_unique<SyncCoordinator>(
            config, std::make_shared<SupabaseHTTPClient>(config, sessions),
            std::make_shared<LocalDatabase>(state / "state.sqlite3", std::nullopt),
            std::make_shared<RetryQueueStore>(state / "retry-queue.json", std::nullopt), sessions);
    }
    std::string key(const std::string& root, const std::string& logicalPath) const {
        return FileRules::buildStorageKey(userID, root, logicalPath);
    }

    PublicConfig config;
    std::shared_ptr<SessionStore> sessions;
    std::string userID;
    std::unique_ptr<SyncCoordinator> coordinator;
};

std::string seconds(const std::optional<double>& value, double limit) {
    if (!value) return "not within " + std::to_string(static_cast<int>(limit)) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", *value);
    return text;
}

// Polls until `done` holds or `limit` seconds have passed since `from`.
template <typename Done>
std::optional<double> secondsUntil(Clock::time_point from, double limit, Done done) {
    while (secondsOf(Clock::now() - from) < limit) {
        if (done()) return secondsOf(Clock::now() - from);
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

void busyFolder(testing::BackendEmulator& backend, const std::filesystem::path& scratch, const std::string& written,
                std::chrono::milliseconds every) {
    const auto home = scratch / ("home-" + std::to_string(every.count()));
    const auto state = scratch / ("state-" + std::to_string(every.count()));
    std::filesystem::create_directories(home / "Documents");
    std::filesystem::create_directories(state);
    std::ofstream(home / "Documents" / "old.txt") << "synced before";
    std::ofstream(home / written) << "the first line\n";
    Agent agent(backend, state);
    agent.coordinator->startSync({home.string()}, SyncMode::ultra);

    constexpr double kWriterSeconds = 90;
    std::atomic<bool> writing{true};
    const auto start = Clock::now();
    std::thread writer([&] {
        while (writing && secondsOf(Clock::now() - start) < kWriterSeconds) {
            std::ofstream(home / written, std::ios::app) << "another line\n";
            std::this_thread::sleep_for(every);
        }
    });
    std::this_thread::sleep_for(1s);
    const auto changed = Clock::now();
    std::ofstream(home / "Documents" / "report.txt") << "the new report";
    std::filesystem::remove(home / "Documents" / "old.txt");
    const std::string report = agent.key(home.string(), "Documents/report.txt");
    const std::string old = agent.key(home.string(), "Documents/old.txt");
    std::optional<double> live, withdrawn;
    secondsUntil(changed, kWriterSeconds - 1, [&] {
        if (!live && backend.object(report)) live = secondsOf(Clock::now() - changed);
        const auto removed = backend.fileByKey(agent.userID, old);
        if (!withdrawn && removed && (*removed)["is_deleted"] == true) withdrawn = secondsOf(Clock::now() - changed);
        return live && withdrawn;
    });
    writing = false;
    writer.join();
    agent.coordinator->stopSync();
    std::cout << "A program writing to " << written << " every " << every.count()
              << " ms: new document live after " << seconds(live, kWriterSeconds - 1) << ", removed one withdrawn after "
              << seconds(withdrawn, kWriterSeconds - 1) << " (target: within 35 s)" << std::endl;
}

void outage(testing::BackendEmulator& backend, const std::filesystem::path& scratch) {
    const auto docs = scratch / "outage";
    const auto state = scratch / "state-outage";
    std::filesystem::create_directories(docs);
    std::filesystem::create_directories(state);
    Agent agent(backend, state);
    agent.coordinator->startSync({docs.string()}, SyncMode::ultra);
    testing::Fault away;
    away.method = "POST";
    away.pathPrefix = "/storage/v1/object/";
    away.status = 503;
    away.count = -1;
    backend.injectFault(away);
    std::ofstream(docs / "refused.txt") << "written while the network is away";
    std::this_thread::sleep_for(20s);
    backend.clearFaults();
    const auto back = Clock::now();
    constexpr double kLimit = 120;
    const auto live = secondsUntil(back, kLimit, [&] { return backend.object(agent.key(docs.string(), "refused.txt")).has_value(); });
    agent.coordinator->stopSync();
    std::cout << "An upload refused during a 20 s outage of storage: live " << seconds(live, kLimit)
              << " after the network's return (target: within 45 s)" << std::endl;
}

} // namespace

int main() {
    const auto scratch = makeScratch();
    testing::BackendOptions options;
    options.keepObjectBytes = false;
    options.logRequestBodies = false;
    testing::BackendEmulator backend(options);
    backend.start();
    backend.addUser("bench@example.com", "secret");
    // A document written twice a second never leaves its folder quiet for
    // the 2 s a rescan waits for: only the longest wait brings its rescan.
    std::thread second([&] { busyFolder(backend, scratch, "Downloads.iso", 500ms); });
    std::thread third([&] { busyFolder(backend, scratch, "Documents/draft.md", 400ms); });
    busyFolder(backend, scratch, "Documents/log.txt", 1000ms);
    second.join();
    third.join();
    outage(backend, scratch);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
