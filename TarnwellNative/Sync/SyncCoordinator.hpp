// The sync worker: drains the retry queue, scans the watched folders, uploads
// new and changed documents, turns vanished ones into remote deletes, and
// rescans a folder shortly after the file system reports changes under it.
//
// Threading: every public operation may be called from any thread. The
// coordinator's state sits behind one mutex that is never held across a
// network request, a file hash, a pause, a thread join or a callback, so
// stopSync(), signOut() and the handler setters take effect at once while a
// scan runs elsewhere. startSync() does its work on the calling thread; the
// debounced rescans run on a thread per folder, which the coordinator joins
// before it goes away. One pass of a folder runs at a time, and a rescan that
// has begun runs to its end: a change under a folder whose rescan is under
// way is rescanned after it. A pass reads the stored rows and the files'
// stamps with helper threads of its own, which end before it does.
//
// Callbacks are called on whichever thread produced the event, one at a time
// and in the order of the events. They must return quickly and must not wait
// for another thread that calls into the coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "State/LocalDatabase.hpp"
#include "State/PublicConfigLoader.hpp"
#include "State/RetryQueueStore.hpp"
#include "State/SessionStore.hpp"
#include "State/SharedModels.hpp"
#include "Sync/MountGuard.hpp"
#include "Sync/PassRows.hpp"
#include "Sync/ScanResult.hpp"
#include "Sync/SentFileMounts.hpp"

namespace tarnwell {

class SupabaseHTTPClient;
class DirectoryEventStream;

// A file's size and modification time (milliseconds since 1970).
struct FileStamp {
    std::int64_t size = 0;
    double mtimeMilliseconds = 0;
};

// Thrown by an upload pause that a cancelled rescan or the coordinator going
// away cut short.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Delays that tests shorten; the defaults are the product's.
struct SyncCoordinatorTiming {
    // Quiet time after the last change under a folder before it is rescanned.
    std::chrono::nanoseconds rescanDelay = std::chrono::seconds(2);
    // The longest a folder that keeps changing waits for its rescan, from
    // the first change the rescan waits for.
    std::chrono::nanoseconds rescanMaxWait = std::chrono::seconds(30);
    // A pass that leaves uploads or deletes failed has its folder rescanned
    // after this long, twice as long after each further such pass up to
    // retryDelayMax, and again after this long once a pass had none.
    std::chrono::nanoseconds retryDelay = std::chrono::seconds(30);
    std::chrono::nanoseconds retryDelayMax = std::chrono::minutes(10);
    // How long the folder watch gathers events into one batch.
    std::chrono::milliseconds eventLatency = std::chrono::milliseconds(1000);
    // How often the watch checks that each folder is still there and
    // readable, and looks for one that went away.
    std::chrono::milliseconds folderCheckInterval = std::chrono::milliseconds(2000);
    // Replaces the pause before each upload of a mode that pauses at all.
    std::optional<std::chrono::nanoseconds> uploadPause;
};

class SyncCoordinator {
public:
    using LogHandler = std::function<void(const std::string&)>;
    using IndexingHandler = std::function<void(const IndexingProgressSnapshot&)>;
    using UnsupportedFilesHandler = std::function<void(std::int64_t)>;

    using Timing = SyncCoordinatorTiming;

    SyncCoordinator(PublicConfig config, std::shared_ptr<SupabaseHTTPClient> client,
                    std::shared_ptr<LocalDatabase> database, std::shared_ptr<RetryQueueStore> retryQueue,
                    std::shared_ptr<SessionStore> sessionStore, Timing timing = {});
    // Stops the run, cancels pauses and rescans, and joins every thread it
    // started. Waits for a startSync() still running on another thread.
    ~SyncCoordinator();

    SyncCoordinator(const SyncCoordinator&) = delete;
    SyncCoordinator& operator=(const SyncCoordinator&) = delete;

    // Replaces the log handler; does not call it.
    void setLogHandler(LogHandler handler);
    // Replace the handler, then call it once with the current value.
    void setIndexingHandler(IndexingHandler handler);
    void setUnsupportedFilesHandler(UnsupportedFilesHandler handler);

    // The saved state for the launch; absorbs every failure. A user lookup
    // that got no answer (see SupabaseHTTPClient::isUnanswered) gives the
    // user of the stored session; any other failure gives no user.
    SyncStateSnapshot restoreSnapshot();

    // Starts a run over the folders: saves the choices, drains the retry
    // queue, scans each folder, then watches them (the watch is armed before
    // the scans, so what changes during them is rescanned after). Returns
    // at once when a run is active or no folder is given. Throws database
    // failures and failures of the retry-queue drain, leaving the
    // coordinator idle and its progress the idle snapshot.
    void startSync(const std::vector<std::string>& roots, SyncMode mode);
    // The same, calling `begun` once the start has claimed the run or decided
    // to return at once, before any of its long work: a caller that orders
    // its calls can send the next one from then on, and it is served between
    // the steps of this start (a stop ends the run before the next file).
    void startSync(const std::vector<std::string>& roots, SyncMode mode, const std::function<void()>& begun);
    // Ends the current run; a scan under way stops before its next file.
    void stopSync();
    // Forgets the stored session, then stops the run.
    void signOut();

    // True from a start until the run is stopped (or its start failed).
    bool isRunning() const;

    // Ends the run for good: cuts short the pauses and requests in flight,
    // cancels and joins the rescans, and makes later starts return at once.
    // Calls still under way on other threads end soon; the object stays
    // valid for them until it is destroyed. Idempotent.
    void shutdown();

private:
    using RunID = std::uint64_t;

    using Clock = std::chrono::steady_clock;

    // The thread that serves one folder's rescans, for as long as any is due.
    struct RescanTask {
        std::stop_source cancel;
        std::thread thread;
        bool finished = false; // guarded by mutex_
        bool woken = false;    // guarded by mutex_: what it waits for changed
    };
    // What a folder's rescans wait for.
    struct FolderRescans {
        std::unique_ptr<RescanTask> task;
        // The changes that no pass begun since has covered.
        std::optional<Clock::time_point> firstChange;
        Clock::time_point lastChange;
        // A retry of what the last pass left failed.
        std::optional<Clock::time_point> retryAt;
        std::chrono::nanoseconds retryWait{0}; // the last retry's wait; 0: none
    };

    struct Counters {
        std::int64_t uploaded = 0;
        std::int64_t skipped = 0;
        std::int64_t deleted = 0;
        std::int64_t failed = 0;
    };

    // Folder watching and rescans. The watch starts before the initial scans
    // and holds its changes until they are done, so that nothing changed
    // during a scan goes unseen; releasing it rescans the folders that changed.
    void startEventStream(const std::vector<std::string>& roots, RunID run);
    bool releaseHeldEvents(const std::vector<std::string>& roots, RunID run);
    void handleEventPaths(const std::vector<std::string>& paths, RunID run);
    // A change under the folder: its rescan waits for the changes to pause,
    // but never longer than rescanMaxWait after the first it waits for.
    void noteChangeLocked(const std::string& root, RunID run);
    // After a pass of the run: one that left work failed has the folder
    // rescanned once the retry's wait is over.
    void notePassOutcome(const std::string& root, RunID run, bool failures);
    // Starts the folder's rescan thread unless it runs, or wakes it.
    void serveRescansLocked(const std::string& root, RunID run);
    std::optional<Clock::time_point> rescanDueLocked(const FolderRescans& rescans) const;
    void runRescans(std::string root, RunID run, std::stop_token cancel, RescanTask* task);
    void reapFinishedRescans();
    // Takes every rescan out of the coordinator's hands: each is cancelled,
    // and its thread returned for joining.
    std::vector<std::unique_ptr<RescanTask>> takeRescansLocked();

    // One pass of a folder at a time, and no pass alongside one of an
    // earlier run (which may still finish the file it has in hand, and its
    // deletes, after a stop): a pass claims its folder first and waits while
    // either holds. False when cancelled first.
    bool claimFolder(const std::string& root, RunID run, std::stop_token cancel);
    void releaseFolder(const std::string& root, RunID run);
    // Logs each folder of a root whose deletes wait for its volume, once
    // for as long as the same change lasts.
    void tellMountChanges(const std::string& root, const std::vector<MountGuard::Change>& changes);

    // One pass over one folder, one file, deletes, the retry queue.
    void scan(const std::string& root, const std::string& reason, bool tracksInitialIndexing, RunID run,
              std::stop_token cancel);
    // A file below two folders of the run belongs to the inner one: the
    // folders of the run that lie inside root, whose files and rows a pass
    // of root leaves to their own passes.
    std::vector<std::string> innerRootsOf(const std::string& root) const;
    // The stored rows a pass of root deals with: every row below it, also
    // one recorded under another folder that owned the file before, but
    // none at or below an inner root; the paths of the rows recorded under
    // root that lie in an inner root go to `leftToInner`. Each row's key is
    // told as `accountID`'s own, another account's or neither's. Reads
    // nothing but the database, so it may run alongside the walk.
    PassRows rowsOwnedBy(const std::string& root, const std::vector<std::string>& innerRoots,
                         const std::string& accountID, std::vector<std::string>& leftToInner);
    // From before a file's hosted row is registered until that row is
    // retired, something on disk names its key: the file's row, or its item
    // in the retry queue once written. Before a file is sent, its row names
    // the key it is sent under (with no content recorded yet) when it named
    // no key of the account's before; when it names another one, which
    // gives way only once the file is sent, the file's item goes to disk
    // first. A key only a queued item names, other than those two, gives
    // way before the file is sent: the item's place is needed.
    struct SendPlan {
        std::string logicalPath;
        std::string storageKey;
        bool earlyRow = false;
        bool queueFirst = false;
        std::string retireFirst;
    };
    SendPlan planSend(const std::string& file, const FileStateRow* previous, const std::string& userID,
                      std::string logicalPath, std::string storageKey);
    // The item that stands for a file in the retry queue until it is sent.
    static RetryQueueItem queuedItemFor(const std::string& file, const std::string& storageKey,
                                        const std::string& logicalPath, std::int64_t size, const std::string& userID);
    // The plans a batch carried out, by the file's place in the pass, each
    // with the file's stored row as it was before the batch wrote.
    struct SendBatch {
        struct Planned {
            std::size_t file = 0;
            SendPlan plan;
            std::optional<FileStateRow> previous;
        };
        std::size_t end = 0; // the place after the last file looked at
        std::vector<Planned> plans;
        std::size_t next = 0;
        // The file's entry, or nullptr; asked in the files' order.
        const Planned* find(std::size_t file);
    };
    // The keys of the files about to be sent, named on disk a batch at a time
    // (one write of the database, one of the queue) for the files from
    // `from` on that are sure to be sent.
    SendBatch announceSends(const std::string& root, const std::vector<std::string>& files, std::size_t from,
                            const std::vector<std::size_t>& rowOfFile, const PassRows& rows,
                            const std::vector<FileStamp>& stamps, const std::vector<int>& stampErrors,
                            const std::string& accountID);
    // The stored row of a file the pass found, as it is now: that of the row
    // of `rows` matched with the file (none for noRow).
    std::optional<FileStateRow> storedRowOf(const std::string& file, std::size_t row, const PassRows& rows);
    // True when the file is known unchanged by its row's stamp alone, as the
    // first test of processFile() would find it.
    bool isUnchanged(const StoredStamp& row, const FileStamp& stamp) const;
    // `content` is a buffer that the files of one pass share; `accountID`
    // is the signed-in account's id as the pass found it (empty: none);
    // `planned`, what announceSends() already put on disk for the file.
    ScanResult processFile(const std::string& file, const std::string& root, const FileStateRow* previous,
                           const FileStamp& stamp, std::string_view accountID, std::stop_token cancel,
                           std::string& content, const SendPlan& planned, RunID run);
    // A file kept under `keptKey` whose queued item names another key of
    // the account (announced before a send that a cut or a list change left
    // undone, or a send that failed): that key's hosted row, should the send
    // have registered one, is retired, and the item leaves the queue.
    void settleQueuedKey(const std::string& file, const std::string& keptKey, std::string_view accountID);
    // Whether the file's queued item is an upload under `storageKey` of
    // other content than `sha256` that failed: the object stored under that
    // key may hold its bytes, whatever the file's row records.
    bool triedWithOtherContent(const std::string& file, const std::string& storageKey, const std::string& sha256,
                               const std::string& userID) const;
    // Once a file was sent under a new key, the hosted row of the key its
    // row named before is marked deleted, so that the file has one live
    // row; only a key of the same account, which its session can reach.
    void retireReplacedKey(const FileStateRow& replaced, const std::string& newKey, const std::string& userID,
                           std::stop_token stop);
    void deleteRemoteFile(const FileStateRow& row);
    // A row whose key is about to be retired first says so (see
    // kDeleteBegunBytes), until its delete is known to be complete.
    void markDeleteBegun(const FileStateRow& row);
    // The queued files that a pass of root did not find, whose uploads may
    // have registered hosted rows that no stored row names (the item was
    // queued when a step after the upload failed, before the row was
    // written): the signed-in account's items below root (not in an inner
    // root) that name a key of that account, added to `rows` as rows of
    // their own, so that they are judged as stored rows are. Each is
    // recorded under the folder whose key it carries, where one holds it.
    // Those in an inner root that root's passes queued go to `leftToInner`.
    // Reads the queue only when one of its files lies below root.
    void appendQueuedFilesMissing(const std::string& root, const std::vector<std::string>& innerRoots,
                                  const std::vector<std::string>& files, const std::string& accountID,
                                  PassRows& rows, std::vector<std::string>& leftToInner);
    // A queued file judged gone: the hosted row its upload registered is
    // marked deleted (with its "delete" job), then its item leaves the queue.
    // A failure keeps the item, and a later pass tries again.
    void withdrawQueuedFile(const FileStateRow& queued, const std::string& accountID);
    // After a row upsert: the "ingest" job, unless the row has ingested the
    // content sent and lives on by it (its newest job is not a "delete"),
    // or always for a row `revived` from a delete that began.
    void registerIngest(const RemoteFileRecord& remote, const std::string& sha256, std::stop_token stop,
                        bool revived = false);
    // Marks the hosted row of a storage key deleted and queues its "delete"
    // job; sends only the job when the row is marked already but its newest
    // job is not that delete.
    void deleteHostedRow(const std::string& storageKey, std::stop_token stop);
    void drainRetryQueue(RunID run);
    // The size, modification time and digest of what one upload sent.
    struct SentContent {
        std::int64_t bytes = 0;
        double mtimeMilliseconds = 0;
        std::string sha256;
    };
    // Tells one version of a file from another without reading it.
    struct FileVersion {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const FileVersion&) const = default;
    };
    static FileVersion versionOf(const std::filesystem::path& file);
    static FileVersion versionOf(const struct stat& status);
    // A digest taken earlier, with the version of the file it was taken of
    // and, for a small file, the very bytes hashed.
    struct HashedFile {
        FileVersion version;
        std::string sha256;
        std::optional<std::string_view> content;
    };
    // Files up to this size are read once, into memory, and sent from there;
    // larger ones are hashed, then streamed from the file.
    static constexpr std::size_t wholeReadLimit = std::size_t{4} << 20;
    // Reads the file once for its digest; a small file's bytes stay in
    // `buffer`, which `content` then shows. A stop ends the read between
    // chunks (std::errc::operation_canceled).
    static HashedFile readForUpload(const std::filesystem::path& file, std::stop_token stop, std::string& buffer);
    // Sends the file and returns what was sent; `hashed` spares reading the
    // file again when it is still the version hashed.
    SentContent uploadAsItIs(const std::filesystem::path& file, const std::string& storageKey,
                             const std::string& mimeType, std::stop_token stop,
                             const std::optional<HashedFile>& hashed = std::nullopt);
    // The folder a sent queued file is recorded under, with its logical path
    // there: the folder of the run whose key the item carries; otherwise the
    // folder above the file whose key it carries (one that queued it and is
    // no longer watched, or no longer holds it in this run), so that a pass
    // of a folder that holds the file takes it over and retires that key;
    // failing that, the file's own folder.
    struct Recording {
        std::string folder;
        std::string logicalPath;
    };
    static Recording recordingOf(const RetryQueueItem& item, const std::string& userID,
                                 const std::vector<std::string>& roots);
    // The folder at or above `file` whose tag `key` carries: the watched
    // folder whose pass queued the file. Empty when none is.
    static std::string ownerOfQueuedFile(const std::string& file, std::string_view key,
                                         std::unordered_map<std::string, std::string>& tags);
    // Records a sent queued file as a scan would have, under the folder
    // recordingOf found, its mount remembered first.
    void recordSent(const RetryQueueItem& item, const SentContent& sent, const std::string& userID,
                    const Recording& recording, SentFileMounts& mounts);
    // True when the file's row records it as it is now, under the item's key:
    // what the item stands for was sent and recorded already.
    bool isRecordedAsItIs(const RetryQueueItem& item, const std::optional<FileStateRow>& row);
    // The failure of the drain of this start that sent exactly this content
    // of the file under this key, taken out so that it stands for one scan
    // of the file.
    std::optional<std::string> takeDrainFailure(const std::string& file, const std::string& storageKey,
                                                std::int64_t size, double mtime, const std::string& sha256);
    // A file a scan synced needs its queued item no more; it leaves the
    // queue with the queue's next write (should the process end first, the
    // next drain finds the file recorded as it is and drops the item).
    void dropQueuedItem(const std::string& file, const std::string& userID);
    // Appends the item to the retry queue (written with its next write).
    void queue(const RetryQueueItem& item);
    bool isQueued(const std::string& file) const;
    // True when the storage key names accountID: a key of the hosted rows
    // that its session can reach, and retire.
    static bool isOwnKey(const std::string& storageKey, std::string_view accountID);
    // The innermost of the folders that holds path (below it), or none: the
    // folder that owns the file.
    static const std::string* ownerAmong(const std::string& path, const std::vector<std::string>& roots);

    // One sender of a file at a time: a pass of a run that was stopped may
    // still be sending the file a newer start comes to. False when another
    // sender has it.
    bool claimSend(const std::string& file);
    void releaseSend(const std::string& file);
    // Releases a claimed file when it goes.
    struct SendClaim {
        SyncCoordinator* self;
        const std::string& file;
        ~SendClaim() { self->releaseSend(file); }
    };
    // Waits until no other sender has the file; false when the run ended or
    // the wait was cancelled first.
    bool awaitSendOf(const std::string& file, RunID run, std::stop_token cancel);

    // What a stored row's size says besides a size. A row that names the key
    // its file is about to be sent under records no content yet; one whose
    // key is being retired (the file gone, or sent under another key) says
    // so until the delete is complete: its file, should it be found again,
    // is sent and made live again with an "ingest" job.
    static constexpr std::int64_t kUnsentBytes = -1;
    static constexpr std::int64_t kDeleteBegunBytes = -2;
    static bool isDeleteBegun(const FileStateRow& row) { return row.bytes == kDeleteBegunBytes; }

    // Saved choices.
    std::vector<std::string> storedFolders();
    SyncMode storedMode();

    // Progress; each returns false (and changes nothing) once the run ended.
    bool resetProgress(RunID run);
    bool markInitialScanComplete(RunID run);
    void setIndexingProgress(bool isActive, std::optional<RunID> onlyIfStillRun);
    // Back to the idle snapshot, unless a newer run has started.
    void clearProgress(RunID run);
    bool addUnsupportedFiles(std::int64_t count, RunID run);
    std::optional<std::int64_t> addTotalFiles(std::int64_t count, RunID run);
    std::optional<std::int64_t> countScannedFile(RunID run);

    void flushRetryQueue() noexcept;
    void logRetryQueueWriteFailure(const std::string& reason);
    void log(const std::string& message);
    void pause(std::chrono::nanoseconds delay, std::stop_token cancel);

    bool isLiveLocked(RunID run) const { return isRunning_ && currentRun_ == run; }
    bool isLive(RunID run) const;

    const PublicConfig config_;
    const std::shared_ptr<SupabaseHTTPClient> client_;
    const std::shared_ptr<LocalDatabase> database_;
    const std::shared_ptr<RetryQueueStore> retryQueue_;
    const std::shared_ptr<SessionStore> sessionStore_;
    const Timing timing_;

    // Guards everything below it.
    mutable std::mutex mutex_;
    std::vector<std::string> roots_;
    SyncMode currentMode_ = SyncMode::regular;
    bool isRunning_ = false;
    RunID currentRun_ = 0;
    std::unique_ptr<DirectoryEventStream> eventStream_;
    // While the initial scans run, changes are noted but no rescan starts.
    bool holdingEvents_ = false;
    std::map<std::string, FolderRescans> rescans_;
    std::vector<std::unique_ptr<RescanTask>> retiredRescans_;
    std::condition_variable_any rescanWake_;
    std::set<std::string> foldersInScan_;
    // How many passes of each run are under way.
    std::map<RunID, int> passesOfRun_;
    std::condition_variable_any folderReleased_;
    // Per root, the mount changes logged (folder to the change's text).
    std::map<std::string, std::map<std::string, std::string>> mountChangesTold_;
    // Files the drain of the latest start sent and could not settle, with
    // what it sent and why it failed.
    struct DrainFailure {
        std::string storageKey;
        SentContent sent;
        std::string error;
    };
    std::unordered_map<std::string, DrainFailure> drainFailures_;
    // Files with an item of the signed-in user in the retry queue, as the
    // drain of the latest start found them and failures since added them.
    std::unordered_set<std::string> queuedFiles_;
    // Files being sent now, by a pass or by the drain.
    std::unordered_set<std::string> filesInFlight_;
    std::condition_variable_any sendEnded_;
    std::shared_ptr<const LogHandler> logHandler_;
    std::shared_ptr<const IndexingHandler> indexingHandler_;
    std::shared_ptr<const UnsupportedFilesHandler> unsupportedFilesHandler_;
    IndexingProgressSnapshot indexingProgress_ = IndexingProgressSnapshot::idle();
    std::int64_t unsupportedFilesCount_ = 0;
    int startsInFlight_ = 0;
    bool shuttingDown_ = false;
    std::condition_variable startsDone_;

    // Keeps callbacks in the order of the events they report. Taken before
    // mutex_ and held only while a callback runs; recursive so that a
    // callback may call a handler setter.
    std::recursive_mutex deliveryMutex_;

    // Held by the retry-queue drain for its whole length (never with mutex_).
    std::mutex drainMutex_;

    // Cuts short the upload pauses of startSync() and every request in
    // flight when the object goes away.
    std::stop_source shutdown_;
    // Cancellable sleeps.
    std::mutex sleepMutex_;
    std::condition_variable_any sleepCondition_;
};

} // namespace tarnwell
