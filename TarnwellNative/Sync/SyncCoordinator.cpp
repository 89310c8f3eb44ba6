// The coordinator's frame: handlers, saved choices, progress, and starting
// and stopping a run.
#include "Sync/SyncCoordinator.hpp"

#include <utility>

#include "Client/SupabaseHTTPClient.hpp"
#include "State/JSONWriter.hpp"
#include "Sync/DirectoryEventStream.hpp"
#include "Sync/FileRules.hpp"

namespace tarnwell {

namespace {

// Only the exact text "true" under this key counts as auto start when the snapshot is restored;
// startSync writes it on each start that gets past its progress reset.
constexpr const char* kAutoIndexKey = "auto_index";
constexpr const char* kModeKey = "pref_mode";
constexpr const char* kWatchedFoldersKey = "watched_folders";

// The separator goes only between items, so {"a", "b"} with ", " gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

} // namespace

SyncCoordinator::SyncCoordinator(PublicConfig config, std::shared_ptr<SupabaseHTTPClient> client,
                                 std::shared_ptr<LocalDatabase> database,
                                 std::shared_ptr<RetryQueueStore> retryQueue,
                                 std::shared_ptr<SessionStore> sessionStore, Timing timing)
    : config_(std::move(config)),
      client_(std::move(client)),
      database_(std::move(database)),
      retryQueue_(std::move(retryQueue)),
      sessionStore_(std::move(sessionStore)),
      timing_(timing) {
    // The handler captures this, so the destructor unregisters it, but only after the final flush,
    // so a write failure during that flush is still logged.
    retryQueue_->setWriteFailureHandler([this](const std::string& reason) { logRetryQueueWriteFailure(reason); });
}

SyncCoordinator::~SyncCoordinator() {
    // Order matters: shutdown stops the stream and joins the rescans, then the wait lets starts
    // still running on other threads finish, and only then are the failures they queued flushed.
    shutdown();
    {
        std::unique_lock lock(mutex_);
        startsDone_.wait(lock, [this] { return startsInFlight_ == 0; });
    }
    flushRetryQueue();
    retryQueue_->setWriteFailureHandler(nullptr);
}

void SyncCoordinator::shutdown() {
    std::unique_ptr<DirectoryEventStream> stream;
    std::vector<std::unique_ptr<RescanTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Once this is set, startSync refuses every later start, so nothing new can begin while
        // the destructor waits.
        shuttingDown_ = true;
        isRunning_ = false;
        // The stream and tasks are moved out under the lock and stopped or joined after it is
        // released, so the threads being joined can still take mutex_ while they finish.
        stream = std::move(eventStream_);
        tasks = takeRescansLocked();
        for (auto& task : retiredRescans_) tasks.push_back(std::move(task));
        retiredRescans_.clear();
    }
    // Client calls and scans hold this token, so a call in progress can end early instead of
    // running to completion.
    shutdown_.request_stop();
    if (stream) stream->stop();
    for (auto& task : tasks) {
        if (task->thread.joinable()) task->thread.join();
    }
}

// Puts the failures queued so far on disk. A failure to write is dropped
// here: the items stay pending in the store, and the files they stand for
// kept their rows, so the next pass sends them anyway.
void SyncCoordinator::flushRetryQueue() noexcept {
    try {
        retryQueue_->flush();
    } catch (const std::exception&) {
    }
}

// Told once for each run of failed writes of the queue file.
void SyncCoordinator::logRetryQueueWriteFailure(const std::string& reason) {
    log("Could not write " + retryQueue_->url().string() + " (" + reason +
        "); uploads that fail until it can be written are sent again by the next scan.");
}

// MARK: - Handlers

void SyncCoordinator::setLogHandler(LogHandler handler) {
    // The handler is kept behind a shared pointer to const so log can copy the pointer under
    // mutex_ and call it outside; a replacement made during a call leaves the old handler alive
    // until that call returns.
    auto shared = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    logHandler_ = std::move(shared);
}

void SyncCoordinator::setIndexingHandler(IndexingHandler handler) {
    auto shared = handler ? std::make_shared<const IndexingHandler>(std::move(handler)) : nullptr;
    // deliveryMutex_ is held across the swap and the first delivery, so the new handler sees the
    // current snapshot before any later update from another thread.
    std::lock_guard delivery(deliveryMutex_);
    IndexingProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        indexingHandler_ = shared;
        snapshot = indexingProgress_;
    }
    if (shared) (*shared)(snapshot);
}

void SyncCoordinator::setUnsupportedFilesHandler(UnsupportedFilesHandler handler) {
    auto shared = handler ? std::make_shared<const UnsupportedFilesHandler>(std::move(handler)) : nullptr;
    std::lock_guard delivery(deliveryMutex_);
    std::int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        unsupportedFilesHandler_ = shared;
        count = unsupportedFilesCount_;
    }
    if (shared) (*shared)(count);
}

void SyncCoordinator::log(const std::string& message) {
    // Log messages share deliveryMutex_ with progress deliveries, so handlers are called one at a
    // time.
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = logHandler_;
    }
    if (handler) (*handler)(message);
}

bool SyncCoordinator::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

bool SyncCoordinator::isLive(RunID run) const {
    std::lock_guard lock(mutex_);
    return isLiveLocked(run);
}

// MARK: - Saved choices

SyncStateSnapshot SyncCoordinator::restoreSnapshot() {
    SyncStateSnapshot snapshot;
    // Each part is read in its own try, so one failing read falls back to its default without
    // losing the others.
    try {
        snapshot.user = client_->currentUser(shutdown_.get_token());
    } catch (...) {
        snapshot.user.reset();
        // No answer is no verdict on the session: a launch before the
        // network is up keeps the user the stored session names.
        if (SupabaseHTTPClient::isUnanswered(std::current_exception())) {
            try {
                // A failure to load the stored session leaves the user empty, as if none were
                // stored.
                if (auto session = sessionStore_->load()) snapshot.user = session->user;
            } catch (...) {
            }
        }
    }
    try {
        snapshot.folders = storedFolders();
    } catch (...) {
        snapshot.folders.clear();
    }
    try {
        snapshot.mode = storedMode();
    } catch (...) {
        snapshot.mode = SyncMode::regular;
    }
    try {
        snapshot.autoStart = database_->preference(kAutoIndexKey) == std::optional<std::string>("true");
    } catch (...) {
        snapshot.autoStart = false;
    }
    snapshot.running = isRunning();
    return snapshot;
}

std::vector<std::string> SyncCoordinator::storedFolders() {
    const auto text = database_->preference(kWatchedFoldersKey);
    if (!text) return {};
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<std::string> folders;
    folders.reserve(value.size());
    for (const auto& entry : value) {
        // One entry that is not a string rejects the whole list: ["a", 3] gives an empty list, as
        // invalid JSON or a non-array does.
        if (!entry.is_string()) return {};
        folders.push_back(entry.get<std::string>());
    }
    return folders;
}

SyncMode SyncCoordinator::storedMode() {
    const auto text = database_->preference(kModeKey);
    if (!text) return SyncMode::regular;
    // A missing value or a raw value fromRawValue does not recognise both give the regular mode.
    return sync_mode::fromRawValue(*text).value_or(SyncMode::regular);
}

// MARK: - Progress

bool SyncCoordinator::resetProgress(RunID run) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const IndexingHandler> indexing;
    std::shared_ptr<const UnsupportedFilesHandler> unsupported;
    IndexingProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        // A run that was stopped or replaced leaves the progress untouched and reports false,
        // which ends its start early.
        if (!isLiveLocked(run)) return false;
        // A fresh run starts at zero total and zero scanned files, active, timed from now; the
        // unsupported count is reset and its handler is told 0.
        indexingProgress_ = IndexingProgressSnapshot{0, 0, true, std::chrono::system_clock::now()};
        unsupportedFilesCount_ = 0;
        snapshot = indexingProgress_;
        indexing = indexingHandler_;
        unsupported = unsupportedFilesHandler_;
    }
    if (indexing) (*indexing)(snapshot);
    if (unsupported) (*unsupported)(0);
    return true;
}

bool SyncCoordinator::markInitialScanComplete(RunID run) {
    {
        // This inner block releases deliveryMutex_ before log runs, since log takes it again
        // itself.
        std::lock_guard delivery(deliveryMutex_);
        std::shared_ptr<const IndexingHandler> indexing;
        IndexingProgressSnapshot snapshot;
        {
            std::lock_guard lock(mutex_);
            if (!isLiveLocked(run)) return false;
            indexingProgress_.isActive = false;
            snapshot = indexingProgress_;
            indexing = indexingHandler_;
        }
        if (indexing) (*indexing)(snapshot);
    }
    log("Initial scan complete");
    return true;
}

void SyncCoordinator::setIndexingProgress(bool isActive, std::optional<RunID> onlyIfStillRun) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const IndexingHandler> indexing;
    IndexingProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        // This compares against the newest run rather than liveness, so stopSync can mark a run it
        // already stopped inactive, unless a newer start has taken over.
        if (onlyIfStillRun && currentRun_ != *onlyIfStillRun) return;
        indexingProgress_.isActive = isActive;
        snapshot = indexingProgress_;
        indexing = indexingHandler_;
    }
    if (indexing) (*indexing)(snapshot);
}

void SyncCoordinator::clearProgress(RunID run) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const IndexingHandler> indexing;
    {
        std::lock_guard lock(mutex_);
        if (currentRun_ != run) return; // a newer start owns the progress
        indexingProgress_ = IndexingProgressSnapshot::idle();
        indexing = indexingHandler_;
    }
    if (indexing) (*indexing)(IndexingProgressSnapshot::idle());
}

bool SyncCoordinator::addUnsupportedFiles(std::int64_t count, RunID run) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const UnsupportedFilesHandler> unsupported;
    std::int64_t total = 0;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return false;
        unsupportedFilesCount_ += count;
        total = unsupportedFilesCount_;
        unsupported = unsupportedFilesHandler_;
    }
    if (unsupported) (*unsupported)(total);
    return true;
}

std::optional<std::int64_t> SyncCoordinator::addTotalFiles(std::int64_t count, RunID run) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const IndexingHandler> indexing;
    IndexingProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return std::nullopt;
        const auto& current = indexingProgress_;
        // The first add has no total yet and counts from 0; startedAt is kept once set. Example:
        // total 40, add 10, gives 50 with the scanned count unchanged.
        indexingProgress_ = IndexingProgressSnapshot{
            current.totalFiles.value_or(0) + count, current.scannedFiles, true,
            current.startedAt.value_or(std::chrono::system_clock::now())};
        snapshot = indexingProgress_;
        indexing = indexingHandler_;
    }
    if (indexing) (*indexing)(snapshot);
    return snapshot.totalFiles;
}

std::optional<std::int64_t> SyncCoordinator::countScannedFile(RunID run) {
    std::lock_guard delivery(deliveryMutex_);
    std::shared_ptr<const IndexingHandler> indexing;
    IndexingProgressSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return std::nullopt;
        const auto& current = indexingProgress_;
        // Only the scanned count moves; the new count is returned, or nullopt once the run is no
        // longer live.
        indexingProgress_ =
            IndexingProgressSnapshot{current.totalFiles, current.scannedFiles + 1, true, current.startedAt};
        snapshot = indexingProgress_;
        indexing = indexingHandler_;
    }
    if (indexing) (*indexing)(snapshot);
    return snapshot.scannedFiles;
}

// MARK: - Starting and stopping

void SyncCoordinator::startSync(const std::vector<std::string>& roots, SyncMode mode) { startSync(roots, mode, {}); }

void SyncCoordinator::startSync(const std::vector<std::string>& roots, SyncMode mode,
                                const std::function<void()>& begun) {
    std::vector<std::string> standardized;
    standardized.reserve(roots.size());
    // The run uses standardized paths, while the saved list and the log lines below use the roots
    // as given.
    for (const auto& root : roots) standardized.push_back(FileRules::standardizedPath(root).string());

    // The folders are saved as JSON text: a path that is not UTF-8 can't be.
    std::optional<std::string> unsavable;
    for (const auto& root : roots) {
        if (!isValidUTF8(root)) {
            unsavable = root;
            break;
        }
    }

    RunID run = 0;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        // A start happens only when nothing runs, roots are given and no shutdown began; an
        // invalid UTF-8 path refuses only a start that would otherwise happen, and is silently
        // ignored while a run is already going.
        const bool idle = !(isRunning_ || roots.empty() || shuttingDown_);
        refused = idle && unsavable.has_value();
        if (idle && !refused) {
            roots_ = standardized;
            currentMode_ = mode;
            isRunning_ = true;
            // Run ids start at 1, so a run of 0 below means no start happened.
            run = ++currentRun_;
            mountChangesTold_.clear();
            // Counted under the same lock as the start, so the destructor's wait cannot miss a
            // start that has begun.
            ++startsInFlight_;
        }
    }
    // begun is called on every path, refused or not, before any throw.
    if (begun) begun();
    if (refused) {
        throw JSONEncodingError("The folder \"" + FileRules::printablePath(*unsavable) +
                                "\" can't be synced: its path is not valid UTF-8 text");
    }
    if (run == 0) return;
    // The count is dropped on every exit, early returns and throws included, and the notify wakes
    // a destructor waiting in startsDone_.
    struct StartGuard {
        SyncCoordinator* self;
        ~StartGuard() {
            std::lock_guard lock(self->mutex_);
            --self->startsInFlight_;
            self->startsDone_.notify_all();
        }
    } guard{this};

    try {
        if (!resetProgress(run)) return;

        database_->setPreference("true", kAutoIndexKey);
        database_->setPreference(sync_mode::rawValue(mode), kModeKey);
        nlohmann::json folders = nlohmann::json::array();
        for (const auto& root : roots) folders.push_back(root);
        database_->setPreference(JSONWriter::write(folders, JSONWriteOptions{false, true}), kWatchedFoldersKey);

        log("Starting sync (" + sync_mode::rawValue(mode) + ")...");
        log("Folders: " + joined(roots, ", "));
        log("Performing initial scan...");

        // Failures queued by earlier runs are sent before the watch starts and the roots are
        // scanned.
        drainRetryQueue(run);

        // The stream is started before the scans so changes made during them are caught; held
        // events are released only after the initial scan completes.
        startEventStream(standardized, run);
        for (const auto& root : standardized) {
            scan(root, "Initial scan", true, run, shutdown_.get_token());
        }

        // A run that was stopped (or replaced by a newer one) meanwhile ends
        // here without claiming completion; its stop took the watch.
        if (!markInitialScanComplete(run)) return;
        releaseHeldEvents(standardized, run);
    } catch (...) {
        std::unique_ptr<DirectoryEventStream> stream;
        {
            std::lock_guard lock(mutex_);
            // Whether the run is still live is checked under the same lock that ends it, so a stop
            // that raced the failure is not undone twice.
            if (!isLiveLocked(run)) return; // the failure of a run that already ended is nobody's news
            isRunning_ = false;
            holdingEvents_ = false;
            // Rescans are moved to the retired list rather than joined here, so this thread does
            // not wait on them; shutdown joins whatever remains there.
            for (auto& task : takeRescansLocked()) retiredRescans_.push_back(std::move(task));
            stream = std::move(eventStream_);
        }
        if (stream) stream->stop();
        // Nothing runs: the progress of the start it ended must not say so.
        clearProgress(run);
        // The progress is cleared before rethrowing, so callers see the failure with no active
        // indexing left behind.
        throw;
    }
}

void SyncCoordinator::stopSync() {
    std::unique_ptr<DirectoryEventStream> stream;
    RunID stoppedRun = 0;
    {
        std::lock_guard lock(mutex_);
        // Stopping when nothing runs does nothing, not even a log line.
        if (!isRunning_) return;
        isRunning_ = false;
        stoppedRun = currentRun_;
        // As in a failed start, the rescans are retired under the lock instead of joined while
        // holding it.
        for (auto& task : takeRescansLocked()) retiredRescans_.push_back(std::move(task));
        holdingEvents_ = false;
        stream = std::move(eventStream_);
    }
    // A pass of the stopped run waiting for another sender of a file stops.
    sendEnded_.notify_all();
    if (stream) stream->stop();
    // The stream is destroyed here, outside mutex_, before the finished rescans are reaped and the
    // queue is flushed.
    stream.reset();
    reapFinishedRescans();
    flushRetryQueue();
    // A start that slipped in since the flag was cleared owns the progress now.
    setIndexingProgress(false, stoppedRun);
    log("Sync stopped.");
}

void SyncCoordinator::signOut() {
    // The session is cleared before stopping, so a pass still running no longer finds it.
    sessionStore_->clear();
    stopSync();
}

} // namespace tarnwell
