// What a pass writes before it acts (a key announced before a file is sent
// under it, a delete begun) is an intent: a later start tells it from a
// failure and from a success, whatever the folder list says by then.
#include "sync/SyncCoordinatorHarness.hpp"

#include <atomic>
#include <thread>

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

std::size_t deleteJobsFor(SyncHarness& h, const std::string& key) {
    const auto row = h.backend.fileByKey(h.userID, key);
    if (!row) return 0;
    std::size_t count = 0;
    for (const auto& job : h.backend.jobsForFile((*row)["id"].get<std::string>())) count += job["kind"] == "delete";
    return count;
}

enum class Cut { stop, quit };
enum class NextList { outerAgain, elsewhere, same };

// Files synced under a folder, then moved to the key of a folder added inside
// it: the pass names the new keys on disk before it sends them, and is cut
// after three files (their old keys' retirement refused, in one variant).
// Whatever list the next start has, it withdraws no key under which it keeps
// a file, sends no more than the files it must, and leaves no item behind.
TEST(SyncCoordinatorIntent, keysAnnouncedBeforeACutAreNoFailedUploads) {
    constexpr int kFiles = 30;
    for (const Cut cut : {Cut::stop, Cut::quit}) {
        for (const NextList next : {NextList::outerAgain, NextList::elsewhere, NextList::same}) {
            for (const bool retireRefused : {false, true}) {
                SCOPED_TRACE(std::string(cut == Cut::stop ? "stopped" : "quit") + ", then " +
                             (next == NextList::outerAgain ? "the outer folder alone"
                              : next == NextList::elsewhere ? "a folder holding none of them"
                                                             : "the same list") +
                             (retireRefused ? ", the old keys' retirement refused" : ""));
                SyncHarness h;
                h.signIn();
                for (int i = 0; i < kFiles; ++i) {
                    h.write("A/sub/inner/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
                }
                const std::string a = h.folder("A"), inner = h.folder("A/sub/inner"), elsewhere = h.folder("S");
                const auto outerKey = [&](int i) { return h.key(a, "sub/inner/f" + std::to_string(i) + ".txt"); };
                const auto innerKey = [&](int i) { return h.key(inner, "f" + std::to_string(i) + ".txt"); };
                auto& first = h.make();
                h.syncOnce(a);
                if (retireRefused) h.backend.failNext("PATCH", kFilesPath, 3, 500);
                h.backend.clearRequests();
                h.logs.setHook([&](const std::string& line) {
                    if (line != "Scanned: 3") return;
                    if (cut == Cut::stop) {
                        first.stopSync();
                    } else {
                        first.shutdown();
                    }
                });
                first.startSync({inner}, SyncMode::ultra);
                h.logs.setHook({});
                h.backend.clearFaults();
                ASSERT_EQ(h.requests("POST", kUploadPath), 3u);
                std::vector<std::size_t> outerDeletes;
                for (int i = 0; i < kFiles; ++i) outerDeletes.push_back(deleteJobsFor(h, outerKey(i)));

                h.make();
                h.backend.clearRequests();
                h.logs.clear();
                h.syncOnce(next == NextList::outerAgain ? a : next == NextList::elsewhere ? elsewhere : inner);

                std::vector<std::string> live = h.liveKeys();
                std::sort(live.begin(), live.end());
                std::vector<std::string> expected;
                for (int i = 0; i < kFiles; ++i) {
                    const bool moved = h.backend.object(innerKey(i)).has_value() && outerDeletes[i] > 0;
                    if (next == NextList::same) {
                        expected.push_back(innerKey(i));
                        EXPECT_EQ(deleteJobsFor(h, innerKey(i)), 0u) << i;
                    } else if (next == NextList::outerAgain) {
                        expected.push_back(outerKey(i));
                    } else {
                        expected.push_back(moved ? innerKey(i) : outerKey(i));
                    }
                    // No start withdraws the key it keeps a file under.
                    if (next == NextList::outerAgain) {
                        EXPECT_EQ(deleteJobsFor(h, outerKey(i)), outerDeletes[i]) << i;
                    }
                }
                std::sort(expected.begin(), expected.end());
                if (next != NextList::elsewhere || !retireRefused) {
                    EXPECT_EQ(live, expected);
                } else {
                    // The moves whose retirement was refused are retried as
                    // they failed: each file still has one live row.
                    EXPECT_EQ(live.size(), std::size_t{kFiles});
                }
                EXPECT_LE(h.requests("POST", kUploadPath), next == NextList::same ? std::size_t{kFiles} : 3u);
                EXPECT_EQ(countStartingWith(h.logs.values(), "Retrying 27 "), 0u);
                EXPECT_TRUE(h.retryQueue->read().empty());
            }
        }
    }
}

// A synced file moved out of its folder; the next start marks its hosted row
// deleted, but the rest of the delete does not happen (its job refused, or
// the answer to the mark lost after the backend carried it out). The file
// then comes back with the same bytes: it is live again, with an ingest job.
TEST(SyncCoordinatorIntent, aDocumentBackAfterADeleteThatOnlyHalfHappenedIsLiveAgain) {
    for (const bool answerLost : {false, true}) {
        SCOPED_TRACE(answerLost ? "the mark's answer lost" : "the delete job refused");
        SyncHarness h;
        h.signIn();
        const auto file = h.write("A/doc.txt", "the document");
        const std::string a = h.folder("A");
        h.make();
        h.syncOnce(a);
        const std::string key = h.key(a, "doc.txt");

        const fs::path away = h.temp / "away.txt";
        fs::rename(file, away);
        if (answerLost) {
            Fault lost;
            lost.method = "PATCH";
            lost.pathPrefix = kFilesPath;
            lost.passThrough = true;
            lost.closeWithoutAnswer = true;
            lost.count = -1;
            h.backend.injectFault(lost);
        } else {
            h.backend.failNext("POST", kJobsPath, 1, 500);
        }
        h.syncOnce(a);
        ASSERT_EQ((*h.backend.fileByKey(h.userID, key))["is_deleted"], true);
        ASSERT_TRUE(h.database->fileRecord(file.string()));
        h.backend.clearFaults();

        fs::rename(away, file);
        for (int start = 0; start < 2; ++start) h.syncOnce(a);
        const auto remote = *h.backend.fileByKey(h.userID, key);
        EXPECT_EQ(remote["is_deleted"], false);
        const auto jobs = h.backend.jobsForFile(remote["id"].get<std::string>());
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back()["kind"], "ingest");
        EXPECT_EQ(jobs.size(), 2u);
        EXPECT_TRUE(h.isRecordedAsSent(file.string()));
        EXPECT_EQ(h.liveKeys(), std::vector<std::string>{key});
    }
}

// A Stop and at once a Start while the pass sends a file: the new start
// never sends what the stopped pass still has in hand, so that each
// version of each file goes up once; also a file that waited in the queue.
TEST(SyncCoordinatorIntent, aFileInFlightAcrossAStopAndAStartIsSentOnce) {
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "a queued file sent by the pass" : "files moving to an inner folder's key");
        SyncHarness h;
        h.signIn();
        std::vector<fs::path> files;
        for (int i = 0; i < (queued ? 1 : 8); ++i) {
            files.push_back(h.write("R/B/f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
        }
        const std::string r = h.folder("R"), b = h.folder("R/B");
        auto& coordinator = h.make();
        std::vector<std::string> roots{r, b};
        if (queued) {
            // Queued by a refused upload; the drain's try is refused too, so
            // that the pass sends it.
            h.backend.failNext("POST", kUploadPath, 2, 503);
            h.syncOnce(b);
            ASSERT_EQ(h.retryQueue->read().size(), 1u);
            roots = {b};
        } else {
            h.syncOnce(r);
        }
        h.backend.clearRequests();
        // The pass's third upload (the queued file's first) is slow: the stop
        // and the new start come while it is out.
        Fault slow;
        slow.method = "POST";
        slow.pathPrefix = kUploadPath;
        slow.delay = 400ms;
        slow.count = 1;
        if (!queued) h.backend.delay("POST", kUploadPath, 0ms, 2);
        h.backend.injectFault(slow);

        std::thread restart;
        std::atomic<bool> restarted{false};
        std::thread watcher([&] {
            while (h.backend.pendingFaults() != 0) std::this_thread::sleep_for(1ms);
            restarted = true;
            coordinator.stopSync();
            restart = std::thread([&] { coordinator.startSync(roots, SyncMode::ultra); });
        });
        coordinator.startSync(roots, SyncMode::ultra);
        watcher.join();
        restart.join();
        ASSERT_TRUE(restarted);
        coordinator.stopSync();

        for (const auto& file : files) {
            const std::string key = queued ? h.key(b, file.filename().string()) : h.key(b, file.filename().string());
            const auto object = h.backend.object(key);
            ASSERT_TRUE(object) << key;
            EXPECT_EQ(object->writes, 1) << key;
            const auto remote = *h.backend.fileByKey(h.userID, key);
            EXPECT_EQ(h.backend.jobsForFile(remote["id"].get<std::string>()).size(), 1u) << key;
        }
        EXPECT_TRUE(h.retryQueue->read().empty());
    }
}

} // namespace
} // namespace tarnwell::testing
