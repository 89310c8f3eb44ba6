// End to end over a real folder: watch, change, debounced rescans, stop,
// restart.
#include "sync/SyncCoordinatorHarness.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/mount.h>

namespace tarnwell::testing {
namespace {

// Each change to the watched folder is expected to be synced by a rescan of Docs, with the
// untouched file counted as skipped. After a stop, changes made while stopped are expected to be
// caught by the scan that startSync runs, not by a rescan.
TEST(SyncCoordinatorWatch, editsDeletesAndNewFilesAreSyncedWhileWatchedAndAfterARestart) {
    SyncHarness h;
    h.signIn();
    const auto a = h.write("Docs/a.txt", "first");
    const auto b = h.write("Docs/b.txt", "second");
    const std::string docs = h.folder("Docs");
    auto& coordinator = h.make();
    coordinator.startSync({docs}, SyncMode::ultra);
    const auto progressBefore = h.progress.values();
    h.logs.clear();

    h.write("Docs/a.txt", "first, edited");
    // a.txt has changed and is uploaded, while b.txt is unchanged and so is skipped.
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 1, skipped 1, deleted 0, failed 0."));
    // The log was cleared just before the edit. The first line after it must therefore be the
    // rescan notice, which shows that the upload came from a rescan of the watched root.
    EXPECT_EQ(h.logs.values().front(), "Rescan: " + docs);
    EXPECT_EQ(h.backend.object(h.key(docs, "a.txt"))->bytes, "first, edited");

    std::filesystem::remove(b);
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 0, skipped 1, deleted 1, failed 0."));
    // The removal is expected to show up remotely as a file entry flagged is_deleted, found by
    // key.
    EXPECT_EQ((*h.backend.fileByKey(h.userID, h.key(docs, "b.txt")))["is_deleted"], true);

    h.write("Docs/new/c.md", "third"); // a new folder is watched as it appears
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 1, skipped 1, deleted 0, failed 0.", 2));
    EXPECT_EQ(countStartingWith(h.logs.values(), "Found "), 0u);
    EXPECT_EQ(h.progress.values(), progressBefore);

    coordinator.stopSync();
    h.write("Docs/new/c.md", "edited while stopped");
    h.write("Docs/d.txt", "fourth");
    h.logs.clear();
    coordinator.startSync({docs}, SyncMode::ultra);
    // This is checked with hasLine rather than waited for, so the scan is expected to be done by
    // the time startSync returns. It uploads c.md and d.txt and skips a.txt.
    EXPECT_TRUE(h.hasLine("Summary: uploaded 2, skipped 1, deleted 0, failed 0."));
    // Changes made while stopped are expected to produce no rescan; the starting scan covers them.
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan: "), 0u);
    coordinator.stopSync();
}

// Ten writes inside one debounce window are expected to give one rescan. A change whose rescan is
// still waiting out the delay is dropped by stopSync.
TEST(SyncCoordinatorWatch, aBurstOfChangesGivesOneRescanAndStoppingCancelsAPendingOne) {
    SyncHarness h;
    h.signIn();
    const std::string docs = h.folder("Docs");
    SyncCoordinatorTiming timing = fastTiming();
    // The rescan delay is 1500ms and the event latency is 100ms. The writes' events therefore all
    // arrive well inside one rescan delay.
    timing.rescanDelay = 1500ms;
    timing.eventLatency = 100ms;
    auto& coordinator = h.make(timing);
    coordinator.startSync({docs}, SyncMode::ultra);

    for (int i = 0; i < 10; ++i) h.write("Docs/f" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 10, skipped 0, deleted 0, failed 0."));
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan: "), 1u);

    h.write("Docs/late.txt", "late");
    // 500ms is longer than the 100ms event latency but shorter than the 1500ms rescan delay. So
    // when stopSync is called, the change has been seen but its rescan has not started.
    std::this_thread::sleep_for(500ms); // seen by the watch, rescan pending
    coordinator.stopSync();
    // "Sync stopped." must be the last line, and there must be no second rescan notice. This shows
    // that the pending rescan never ran.
    EXPECT_EQ(h.logs.values().back(), "Sync stopped.");
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan: "), 1u);
}

// The roots include nested folders, Outer and Outer/Inner. They also include Docs and Docs2, where
// one name is a string prefix of the other. A change must map to exactly one root: the deepest one
// on a real path boundary.
TEST(SyncCoordinatorWatch, aChangeRescansOnlyTheInnermostFolderThatHoldsIt) {
    SyncHarness h;
    h.signIn();
    const std::string docs = h.folder("Docs");
    const std::string docs2 = h.folder("Docs2");
    const std::string outer = h.folder("Outer");
    const std::string inner = h.folder("Outer/Inner");
    SyncCoordinatorTiming timing = fastTiming();
    timing.eventLatency = 300ms;
    auto& coordinator = h.make(timing);
    coordinator.startSync({docs, docs2, outer, inner}, SyncMode::ultra);
    h.logs.clear();

    h.write("Docs2/x.txt", "x");
    h.write("Outer/Inner/y.txt", "y");
    // Two summaries are expected, one for each rescan.
    ASSERT_TRUE(h.logs.waitUntil([](const auto& lines) { return countStartingWith(lines, "Summary: ") >= 2; }));
    EXPECT_TRUE(h.hasLine("Rescan: " + docs2));
    EXPECT_TRUE(h.hasLine("Rescan: " + inner));
    EXPECT_FALSE(h.hasLine("Rescan: " + docs));
    EXPECT_FALSE(h.hasLine("Rescan: " + outer));
    // Local records are keyed by the file's full path under its root.
    EXPECT_TRUE(h.database->fileRecord(docs2 + "/x.txt"));
    EXPECT_TRUE(h.backend.object(h.key(inner, "y.txt")));
    coordinator.stopSync();
}

// syncOnce first sends all three files, so the scan inside startSync starts from a synced state.
// The hook then edits one file that has already been scanned and one that has not.
TEST(SyncCoordinatorWatch, editsMadeWhileTheInitialScanRunsAreSyncedOnceItEnds) {
    SyncHarness h;
    h.signIn();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) h.write(std::string("Docs/") + name, name);
    const std::string docs = h.folder("Docs");
    auto& coordinator = h.make();
    h.syncOnce(docs);
    h.logs.clear();

    // Once the first file is done, edit it and the last one, whose turn is to come.
    h.logs.setHook([&](const std::string& line) {
        // The hook reacts only to the progress line logged after the first file.
        if (line != "Scanned: 1") return;
        h.write("Docs/a.txt", "a, edited after its turn");
        h.write("Docs/c.txt", "c, edited before its turn");
    });
    coordinator.startSync({docs}, SyncMode::regular);
    // The hook is cleared once startSync returns. It can therefore fire only on lines logged
    // during that call.
    h.logs.setHook({});
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 2, skipped 1, deleted 0, failed 0."));
    const auto lines = h.logs.values();
    // The watch must be in place before the rescan is logged. That is why edits made during the
    // starting scan are caught by a rescan after the scan ends.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "Watching " + docs + " ..."),
              std::find(lines.begin(), lines.end(), "Rescan: " + docs));
    EXPECT_EQ(h.backend.object(h.key(docs, "a.txt"))->bytes, "a, edited after its turn");
    EXPECT_EQ(h.backend.object(h.key(docs, "c.txt"))->bytes, "c, edited before its turn");
    coordinator.stopSync();
}

// A root that vanishes or loses read permission must be reported once and must not have its files
// treated as deleted. Once it is back, it is watched again and rescanned.
TEST(SyncCoordinatorWatch, aFolderThatGoesAwayOrTurnsUnreadableIsWatchedAgainWhenBack) {
    SyncHarness h;
    h.signIn();
    h.write("Docs/a.txt", "a");
    const std::string docs = h.folder("Docs");
    auto& coordinator = h.make();
    WithoutPermissionOverride asOwner; // inherited by every thread the run starts
    coordinator.startSync({docs}, SyncMode::ultra);

    namespace fs = std::filesystem;
    const std::string back = "Folder is back: " + docs + "; watching it again and rescanning it.";
    // The lambda runs one outage: it takes the folder away, waits for both notices, and restores
    // the folder. It then checks that a fresh edit reaches the backend.
    const auto goAwayAndReturn = [&](const std::string& reason, const std::function<void()>& away,
                                     const std::function<void()>& ret, const std::string& edit) {
        SCOPED_TRACE(reason);
        h.logs.clear();
        away();
        ASSERT_TRUE(h.waitForLine("Folder unavailable: " + docs + " (" + reason + "); watching for its return."));
        ASSERT_TRUE(h.waitForLine("Cannot open " + docs + " (" + reason + "); deletes skipped for this folder."));
        std::this_thread::sleep_for(1s);
        ret();
        ASSERT_TRUE(h.waitForLine(back));
        h.write("Docs/a.txt", edit);
        ASSERT_TRUE(h.logs.waitUntil([&](const auto&) { return h.backend.object(h.key(docs, "a.txt"))->bytes == edit; }));
        EXPECT_EQ(countStartingWith(h.logs.values(), "Folder unavailable: "), 1u);
        EXPECT_EQ(countOf(h.logs.values(), back), 1u);
        EXPECT_EQ(h.database->rows(docs).size(), 1u);
    };
    // These reason strings are the standard strerror texts for ENOENT here and EACCES below.
    goAwayAndReturn("No such file or directory", [&] { fs::rename(docs, docs + ".away"); },
                    [&] { fs::rename(docs + ".away", docs); }, "moved back");
    goAwayAndReturn("Permission denied", [&] { fs::permissions(docs, fs::perms::none); },
                    [&] { fs::permissions(docs, fs::perms::owner_all); }, "readable again");
    coordinator.stopSync();
}

// A rescan that is still sending is expected to finish even while files change under it. Every
// file must be sent no more often than its content changed.
TEST(SyncCoordinatorWatch, aRescanRunsToItsEndWhileTheFolderChangesAndNothingIsSentTwice) {
    SyncHarness h;
    h.signIn();
    constexpr int kFiles = 30;
    const auto name = [](int i) { return "f" + std::to_string(100 + i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i) h.write("Docs/" + name(i), "first " + std::to_string(i));
    const auto zzz = h.write("Docs/zzz.txt", "last");
    const std::string docs = h.folder("Docs");
    SyncCoordinatorTiming timing = fastTiming();
    timing.eventLatency = 300ms;
    auto& coordinator = h.make(timing);
    coordinator.startSync({docs}, SyncMode::ultra);
    h.logs.clear();
    // Each upload POST is delayed by 50ms, so a rescan of 30 changed files takes at least 1.5s.
    // The later writes therefore land while it is still running.
    h.backend.delay("POST", kUploadPath, 50ms); // the rescan takes a while

    for (int i = 0; i < kFiles; ++i) h.write("Docs/" + name(i), "second " + std::to_string(i));
    std::filesystem::remove(zzz);
    ASSERT_TRUE(h.waitForLine("Rescan: " + docs));
    // The upload count is taken once the rescan is logged. The loop below then waits for three
    // more uploads, so the writes that follow happen mid-rescan.
    const int uploadsBefore = h.backend.stats().uploads;
    while (h.backend.stats().uploads < uploadsBefore + 3) std::this_thread::sleep_for(5ms);
    // While it sends, zzz.txt comes back as it was and new files arrive.
    h.write("Docs/zzz.txt", "last");
    for (int i = 0; i < 5; ++i) h.write("Docs/new" + std::to_string(i) + ".md", "new");

    // Every rescan must have ended, either with a Summary or with a "Rescan of " line. At least
    // two rescans are required, so the changes made mid-rescan got their own rescan.
    ASSERT_TRUE(h.logs.waitUntil([&](const auto& lines) {
        const auto rescans = countStartingWith(lines, "Rescan: ");
        return rescans >= 2 && countStartingWith(lines, "Summary: ") + countStartingWith(lines, "Rescan of ") == rescans;
    }));
    coordinator.stopSync();
    // A "Rescan of " line would mean a rescan did not run to its end. None are allowed.
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan of "), 0u);
    const auto remoteZZZ = h.backend.fileByKey(h.userID, h.key(docs, "zzz.txt"));
    ASSERT_TRUE(remoteZZZ);
    EXPECT_NE((*remoteZZZ)["is_deleted"], true);
    EXPECT_TRUE(h.database->fileRecord(zzz.string()));
    // 30 f files, plus zzz.txt, plus 5 new .md files gives 36 rows.
    EXPECT_EQ(h.database->rows(docs).size(), kFiles + 6u);
    std::vector<std::string> sentTwice;
    for (int i = 0; i < kFiles; ++i) {
        // Each f file is expected to be written exactly twice: once at start and once for its
        // second content.
        if (h.backend.object(h.key(docs, name(i)))->writes != 2) sentTwice.push_back(name(i));
    }
    EXPECT_EQ(sentTwice, std::vector<std::string>{});
    // zzz.txt came back with its original content. It is therefore not sent again and not marked
    // deleted remotely.
    EXPECT_EQ(h.backend.object(h.key(docs, "zzz.txt"))->writes, 1);
    EXPECT_EQ(h.backend.object(h.key(docs, "new0.md"))->writes, 1);
    // The expected job count is 30 + 1 at start, then 30 second versions and 5 new files: 66 jobs.
    EXPECT_EQ(h.backend.jobCount(), 2u * kFiles + 1 + 5);
}

// A program that keeps writing to one file: it appends a line at a steady
// pace until it is stopped, or until it has written for `limit`.
class Writer {
public:
    // The thread stops once stop is requested, which the jthread destructor does before joining,
    // or once `limit` has passed. It then clears running_.
    Writer(std::filesystem::path file, std::chrono::milliseconds every, std::chrono::seconds limit)
        : thread_([file, every, limit, this](std::stop_token stop) {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
                  // The file is reopened and closed on every append, so each line is a separate
                  // change on disk.
                  std::ofstream(file, std::ios::app) << "another line\n";
                  std::this_thread::sleep_for(every);
              }
              running_ = false;
          }) {}
    bool running() const { return running_; }

private:
    // running_ is declared before thread_, so it is set before the thread starts. Because members
    // are destroyed in reverse order, the thread is joined before running_ is destroyed.
    std::atomic<bool> running_{true};
    std::jthread thread_;
};

// Quick batches and debounce, and a folder that keeps changing rescanned a
// second and a half after the first change its rescan waits for; a writer
// that writes faster than the debounce never lets the folder be quiet.
SyncCoordinatorTiming busyFolderTiming() {
    SyncCoordinatorTiming timing = fastTiming();
    // The 300ms debounce is longer than the Writer's 100ms pace, so the folder is never quiet long
    // enough on its own. Only rescanMaxWait lets a rescan begin.
    timing.rescanDelay = 300ms;
    timing.rescanMaxWait = 1500ms;
    return timing;
}

// While a program keeps writing to one file of the watched folder (of a type
// never synced, or a document), a document made there is sent and one
// removed is withdrawn, each by a rescan that runs to its end; the document
// being written is sent at most once a rescan.
TEST(SyncCoordinatorWatch, aFolderWithAFileThatNeverSettlesIsKeptInStep) {
    // The two cases are a file type the sync skips and a document that is synced on every rescan.
    for (const char* written : {"Downloads.iso", "Documents/log.txt"}) {
        SCOPED_TRACE(written);
        SyncHarness h;
        h.signIn();
        const auto old = h.write("Home/Documents/old.txt", "old");
        h.write(std::string("Home/") + written, "first line\n");
        const std::string home = h.folder("Home");
        auto& coordinator = h.make(busyFolderTiming());
        coordinator.startSync({home}, SyncMode::ultra);
        h.logs.clear();

        Writer writer(home + "/" + written, 100ms, 60s);
        // The Writer gets a head start, so the folder is already busy when the document is made
        // and the other is removed.
        std::this_thread::sleep_for(400ms);
        h.write("Home/Documents/report.txt", "the report");
        std::filesystem::remove(old);
        const auto inStep = [&] {
            const auto removed = h.backend.fileByKey(h.userID, h.key(home, "Documents/old.txt"));
            return h.backend.object(h.key(home, "Documents/report.txt")).has_value() && removed &&
                   (*removed)["is_deleted"] == true;
        };
        ASSERT_TRUE(h.logs.waitUntil([&](const auto&) { return inStep() || !writer.running(); }));
        EXPECT_TRUE(inStep());
        EXPECT_TRUE(writer.running());
        coordinator.stopSync();
        const auto lines = h.logs.values();
        EXPECT_EQ(countStartingWith(lines, "Rescan of "), 0u);
        // Each rescan must have ended with its summary.
        EXPECT_EQ(countStartingWith(lines, "Rescan: "), countStartingWith(lines, "Summary: "));
        // For the .iso case no object exists, so this check applies only to the log.txt case. That
        // file may be sent once at start plus once per rescan at most.
        if (const auto log = h.backend.object(h.key(home, "Documents/log.txt"))) {
            EXPECT_LE(static_cast<std::size_t>(log->writes), 1 + countStartingWith(lines, "Rescan: "));
        }
    }
}

// Changes that keep coming for less than the longest wait give one rescan,
// begun after the last of them; so do changes to files that are never synced
// (none at all).
TEST(SyncCoordinatorWatch, aBurstShorterThanTheLongestWaitGivesOneRescanAfterItsLastChange) {
    SyncHarness h;
    h.signIn();
    const std::string docs = h.folder("Docs");
    SyncCoordinatorTiming timing = busyFolderTiming();
    // A 20s maximum wait is far longer than the 1.5s burst (15 rounds of 100ms). Only the debounce
    // after the last change can start the rescan.
    timing.rescanMaxWait = 20s;
    auto& coordinator = h.make(timing);
    coordinator.startSync({docs}, SyncMode::ultra);
    h.logs.clear();

    std::atomic<bool> writing{true};
    std::atomic<bool> rescannedWhileWriting{false};
    h.logs.setHook([&](const std::string& line) {
        // rfind from position 0 tests whether the line starts with the prefix.
        if (line.rfind("Rescan: ", 0) == 0 && writing) rescannedWhileWriting = true;
    });
    for (int i = 0; i < 15; ++i) {
        h.write("Docs/notes.txt", "version " + std::to_string(i));
        h.write("Docs/scratch.tmp", "version " + std::to_string(i));
        h.write("Docs/.hidden.txt", "version " + std::to_string(i));
        std::this_thread::sleep_for(100ms);
    }
    writing = false;
    // Only notes.txt is uploaded. The .tmp file and the dot-prefixed file are expected to be
    // ignored.
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 1, skipped 0, deleted 0, failed 0."));
    // 600ms is twice the 300ms debounce, enough for any second rescan to show up.
    std::this_thread::sleep_for(600ms);
    h.logs.setHook({});
    EXPECT_FALSE(rescannedWhileWriting);
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan: "), 1u);

    // Changes only to files that are never synced: no rescan at all.
    for (int i = 0; i < 5; ++i) {
        h.write("Docs/scratch.tmp", "more " + std::to_string(i));
        h.write("Docs/movie.iso", "more " + std::to_string(i));
        h.write("Docs/node_modules/x.txt", "more " + std::to_string(i));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(800ms);
    coordinator.stopSync();
    EXPECT_EQ(countStartingWith(h.logs.values(), "Rescan: "), 1u);
}

// An upload refused while the network is away is tried again by a rescan
// that nothing but the failure asks for, once the network is back.
TEST(SyncCoordinatorWatch, anUploadRefusedDuringAnOutageIsSentWhenTheNetworkIsBack) {
    SyncHarness h;
    h.signIn();
    const std::string docs = h.folder("Docs");
    SyncCoordinatorTiming timing = fastTiming();
    timing.retryDelay = 300ms;
    timing.retryDelayMax = 1s;
    auto& coordinator = h.make(timing);
    coordinator.startSync({docs}, SyncMode::ultra);
    Fault outage;
    outage.method = "POST";
    outage.pathPrefix = kUploadPath;
    // HTTP 503 (Service Unavailable) is returned for every upload POST until the faults are
    // cleared.
    outage.status = 503;
    outage.count = -1;
    h.backend.injectFault(outage);
    h.write("Docs/refused.txt", "sent once the network is back");
    // Two failure lines mean at least one retry was also refused during the outage.
    ASSERT_TRUE(h.logs.waitUntil(
        [&](const auto& lines) { return countStartingWith(lines, "Upload failed, queued for retry: ") >= 2; }));
    h.backend.clearFaults();
    ASSERT_TRUE(h.logs.waitUntil([&](const auto&) { return h.backend.object(h.key(docs, "refused.txt")).has_value(); }));
    EXPECT_TRUE(h.logs.waitUntil([&](const auto&) { return h.isRecordedAsSent(docs + "/refused.txt"); }));
    coordinator.stopSync();
    // A successful send must leave nothing in the retry queue.
    EXPECT_TRUE(h.retryQueue->read().empty());
}

// A volume mounted over a root hides its files. This must not be taken as their deletion; a real
// removal after unmounting still is.
TEST(SyncCoordinatorWatch, aFileSystemMountedOverAWatchedFolderDeletesNothingUntilItIsUnmounted) {
    RUN_IN_OWN_MOUNT_NAMESPACE();
    SyncHarness h;
    h.signIn();
    h.write("Docs/a.txt", "a");
    const auto b = h.write("Docs/b.txt", "b");
    const std::string docs = h.folder("Docs");
    auto& coordinator = h.make();
    coordinator.startSync({docs}, SyncMode::ultra);
    h.backend.clearRequests();

    // A tmpfs is mounted over Docs, so a.txt and b.txt are no longer visible through that path.
    ASSERT_EQ(::mount("tarnwell-test", docs.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // The guard detaches the mount lazily if an ASSERT ends the test early. This keeps the mount
    // from outliving the test.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{docs};
    ASSERT_TRUE(h.waitForLine("Cannot open " + docs +
                              " (another volume or folder is mounted over it); deletes skipped for this folder."));
    // Both rows survive, and no request reaches the files path, so nothing was deleted remotely.
    EXPECT_EQ(h.database->rows(docs).size(), 2u);
    EXPECT_EQ(h.requests("", kFilesPath), 0u);

    // Back on its own file system, a file really removed goes.
    ASSERT_EQ(unmountOnceFree(docs), 0) << std::strerror(errno);
    // With the real folder visible again, removing b.txt is expected to delete it and leave one
    // row.
    std::filesystem::remove(b);
    ASSERT_TRUE(h.waitForLine("Summary: uploaded 0, skipped 1, deleted 1, failed 0."));
    EXPECT_EQ(h.database->rows(docs).size(), 1u);
    coordinator.stopSync();
}

} // namespace
} // namespace tarnwell::testing
