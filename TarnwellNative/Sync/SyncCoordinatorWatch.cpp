// Folder watching and the debounced per-folder rescans.
#include "Sync/SyncCoordinator.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "Sync/DirectoryEventStream.hpp"
#include "Sync/FileRules.hpp"
#include "Sync/MountGuard.hpp"

namespace tarnwell {

// Builds a watch over all roots and installs it only if the run is still live. It sets
// holdingEvents_, so changes seen during the initial scans only record their times until
// releaseHeldEvents lets rescans start.
void SyncCoordinator::startEventStream(const std::vector<std::string>& roots, RunID run) {
    auto stream = std::make_unique<DirectoryEventStream>(
        roots,
        [this, run](const std::vector<std::string>& paths) { handleEventPaths(paths, run); },
        [](const std::string& folderName, bool inFilesystemRoot) {
            return FileRules::shouldSkipDirectory(folderName, inFilesystemRoot);
        },
        [this](const std::string& message) { log(message); }, timing_.eventLatency, timing_.folderCheckInterval);
    // A change to a file that is never synced (of another type, excluded,
    // hidden) asks for no rescan: a download or a virtual machine's disk
    // written for hours must not keep its folder from being synced.
    stream->setSkipFile([roots](const std::string& path) {
        // A path that none of the roots owns is never skipped; a path under a root is skipped only
        // when the rules say it is not a synced document there.
        const std::string* owner = ownerAmong(path, roots);
        return owner && !FileRules::isSyncedDocument(path, *owner);
    });
    stream->setOnFolderAvailability([this, run](const std::string& root, bool available, const std::string& reason) {
        if (!isLive(run)) return;
        if (available) {
            log("Folder is back: " + root + "; watching it again and rescanning it.");
        } else {
            log("Folder unavailable: " + root + " (" + reason + "); watching for its return.");
        }
    });
    stream->start();

    // Both stop calls happen after mutex_ is released; the stream's callbacks, such as
    // handleEventPaths, take mutex_ themselves.
    std::unique_ptr<DirectoryEventStream> replaced;
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        if (isLiveLocked(run)) {
            replaced = std::move(eventStream_);
            eventStream_ = std::move(stream);
            holdingEvents_ = true;
            kept = true;
        }
    }
    if (replaced) replaced->stop();
    // Otherwise the run was stopped while the watch was being set up.
    if (!kept) stream->stop();
}

// Logs a change only when its folder is new for this root or its key differs from the last call.
// For example, if A:k1 was told and A:k1 and B:k2 arrive, only B's line is logged. The told set is
// then replaced, so a folder missing from this call is forgotten and is logged again if it
// returns.
void SyncCoordinator::tellMountChanges(const std::string& root, const std::vector<MountGuard::Change>& changes) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, std::string> now;
        auto& told = mountChangesTold_[root];
        for (const auto& change : changes) {
            now.emplace(change.folder, change.key);
            const auto before = told.find(change.folder);
            if (before == told.end() || before->second != change.key) lines.push_back(change.line);
        }
        told = std::move(now);
    }
    for (const auto& line : lines) log(line);
}

// Ends the holding phase and starts a rescan thread for every folder with a pending change or
// retry. If several folders fail to start, only the last failure is logged.
bool SyncCoordinator::releaseHeldEvents(const std::vector<std::string>& roots, RunID run) {
    if (!isLive(run)) return false;
    log("Watching " + [&] {
        std::string text;
        for (std::size_t i = 0; i < roots.size(); ++i) text += (i > 0 ? ", " : "") + roots[i];
        return text;
    }() + " ...");
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return false;
        holdingEvents_ = false;
        for (auto& [root, rescans] : rescans_) {
            // A present time only means something is pending, not that the time has passed;
            // runRescans waits for it.
            if (!rescanDueLocked(rescans)) continue;
            try {
                serveRescansLocked(root, run);
            } catch (const std::system_error& error) {
                failure = "Rescan failed for " + root + ": " + error.what();
            }
        }
    }
    if (failure) log(*failure);
    return true;
}

// A batch notes each owning root once, because the set removes duplicates.
void SyncCoordinator::handleEventPaths(const std::vector<std::string>& paths, RunID run) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return;
        std::set<std::string> touched;
        for (const auto& path : paths) {
            // A change belongs to the innermost folder that holds it, the
            // one that owns its files.
            const std::string standardized = FileRules::standardizedPath(path).string();
            const std::string* owner = nullptr;
            for (const auto& root : roots_) {
                // The longest matching root wins. With roots /a and /a/b, the path /a/b/c goes to
                // /a/b.
                if (FileRules::isAtOrBelow(standardized, root) && (!owner || root.size() > owner->size())) {
                    owner = &root;
                }
            }
            if (owner) touched.insert(*owner);
        }
        for (const auto& root : touched) {
            try {
                noteChangeLocked(root, run);
            } catch (const std::system_error& error) {
                failure = "Rescan failed for " + root + ": " + error.what();
            }
        }
    }
    if (failure) log(*failure);
    // Runs after mutex_ is released. A finished thread still has to release mutex_ after setting
    // finished, so joining it while holding the lock could block forever.
    reapFinishedRescans();
}

void SyncCoordinator::noteChangeLocked(const std::string& root, RunID run) {
    FolderRescans& rescans = rescans_[root];
    const auto now = Clock::now();
    // firstChange keeps the start of a burst of changes, while lastChange moves with every change.
    if (!rescans.firstChange) rescans.firstChange = now;
    rescans.lastChange = now;
    // During the initial scans the change waits for them to end; they may
    // not have reached it yet, or may have passed it.
    if (!holdingEvents_) serveRescansLocked(root, run);
}

void SyncCoordinator::notePassOutcome(const std::string& root, RunID run, bool failures) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (!isLiveLocked(run)) return;
        FolderRescans& rescans = rescans_[root];
        if (!failures) {
            rescans.retryAt.reset();
            rescans.retryWait = std::chrono::nanoseconds(0);
            return;
        }
        // Backoff doubles from retryDelay and is capped at the larger of retryDelayMax and
        // retryDelay, so the cap is never below the base. With 1s and 8s the waits run 1, 2, 4, 8,
        // 8 seconds.
        rescans.retryWait = rescans.retryWait.count() == 0
                                ? timing_.retryDelay
                                : std::min(rescans.retryWait * 2, std::max(timing_.retryDelayMax, timing_.retryDelay));
        rescans.retryAt = Clock::now() + rescans.retryWait;
        if (holdingEvents_) return;
        try {
            serveRescansLocked(root, run);
        } catch (const std::system_error& error) {
            failure = "Rescan failed for " + root + ": " + error.what();
        }
    }
    if (failure) log(*failure);
}

// Returns the earlier of the retry time and the change time, or nothing if neither is pending. The
// change time is the earlier of quiet (lastChange plus rescanDelay) and firstChange plus
// rescanMaxWait. With 2s and 30s, changes every second keep moving quiet forward, but the rescan
// still comes at 30s.
std::optional<SyncCoordinator::Clock::time_point> SyncCoordinator::rescanDueLocked(const FolderRescans& rescans) const {
    std::optional<Clock::time_point> due = rescans.retryAt;
    if (rescans.firstChange) {
        const auto quiet = rescans.lastChange + std::chrono::duration_cast<Clock::duration>(timing_.rescanDelay);
        const auto latest =
            *rescans.firstChange + std::chrono::duration_cast<Clock::duration>(timing_.rescanMaxWait);
        const auto changeDue = std::min(quiet, latest);
        due = due ? std::min(*due, changeDue) : changeDue;
    }
    return due;
}

void SyncCoordinator::serveRescansLocked(const std::string& root, RunID run) {
    FolderRescans& rescans = rescans_[root];
    // A live thread is only woken, so that it recomputes its due time; at most one thread runs per
    // folder.
    if (rescans.task && !rescans.task->finished) {
        rescans.task->woken = true;
        rescanWake_.notify_all();
        return;
    }
    // A thread that has ended is joined once it is gone.
    if (rescans.task) retiredRescans_.push_back(std::move(rescans.task));
    auto task = std::make_unique<RescanTask>();
    RescanTask* raw = task.get();
    // The caller holds mutex_, and the thread locks it first. The thread therefore cannot compare
    // its task pointer with the folder's entry until the assignment below has been made.
    task->thread = std::thread(&SyncCoordinator::runRescans, this, root, run, task->cancel.get_token(), raw);
    rescans.task = std::move(task);
}

// Waits for the folder's next rescan to be due, runs it to its end, and goes
// on while more are due; ends when none is, or when the run ends.
void SyncCoordinator::runRescans(std::string root, RunID run, std::stop_token cancel, RescanTask* task) {
    std::unique_lock lock(mutex_);
    while (!cancel.stop_requested() && isLiveLocked(run)) {
        const auto found = rescans_.find(root);
        // A thread whose task has been taken or replaced stops here.
        if (found == rescans_.end() || found->second.task.get() != task) break;
        FolderRescans& rescans = found->second;
        const auto due = rescanDueLocked(rescans);
        if (!due) break;
        if (Clock::now() < *due) {
            task->woken = false;
            // Returns when woken, cancelled, or at the due time; the loop then recomputes due, so
            // a new change can move it.
            rescanWake_.wait_until(lock, cancel, *due, [&] { return task->woken; });
            continue;
        }
        // What this pass covers: changes after this point ask for another.
        rescans.firstChange.reset();
        rescans.retryAt.reset();
        lock.unlock();
        try {
            scan(root, "Rescan", false, run, cancel);
        } catch (const std::exception& error) {
            log("Rescan failed for " + root + ": " + error.what());
        } catch (...) {
            log("Rescan failed for " + root + ": unknown error");
        }
        lock.lock();
    }
    // Set while the lock is still held; the next serveRescansLocked for this folder retires the
    // task and starts a new one.
    task->finished = true;
}

// Asks each thread to stop and hands the tasks to the caller to join outside the lock. Clearing
// the map also makes any waking thread leave at its ownership check.
std::vector<std::unique_ptr<SyncCoordinator::RescanTask>> SyncCoordinator::takeRescansLocked() {
    std::vector<std::unique_ptr<RescanTask>> tasks;
    for (auto& [root, rescans] : rescans_) {
        if (!rescans.task) continue;
        rescans.task->cancel.request_stop();
        tasks.push_back(std::move(rescans.task));
    }
    rescans_.clear();
    return tasks;
}

void SyncCoordinator::reapFinishedRescans() {
    std::vector<std::unique_ptr<RescanTask>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = retiredRescans_.begin(); it != retiredRescans_.end();) {
            if ((*it)->finished) {
                finished.push_back(std::move(*it));
                it = retiredRescans_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& task : finished) {
        if (task->thread.joinable()) task->thread.join();
    }
}

// Sleeps for delay unless the token is stopped, and throws CancellationError if stopped before or
// after. A delay of zero or less returns at once, but only after the first check. The predicate is
// always false, so only the timeout or a stop ends the wait.
void SyncCoordinator::pause(std::chrono::nanoseconds delay, std::stop_token cancel) {
    if (cancel.stop_requested()) throw CancellationError();
    if (delay <= std::chrono::nanoseconds::zero()) return;
    std::unique_lock lock(sleepMutex_);
    sleepCondition_.wait_for(lock, cancel, delay, [] { return false; });
    if (cancel.stop_requested()) throw CancellationError();
}

} // namespace tarnwell
