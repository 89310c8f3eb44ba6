// One pass over a watched folder and the decision for each file in it.
#include "Sync/SyncCoordinator.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Client/SupabaseHTTPClient.hpp"
#include "Client/SupabaseHTTPError.hpp"
#include "Sync/FileRules.hpp"
#include "Sync/FileStamps.hpp"
#include "Sync/MountGuard.hpp"
#include "Sync/MountTable.hpp"

namespace tarnwell {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text in canonical composition; UTF-8 byte order then equals the order
// of the Unicode scalar values.
std::string composed(const std::string& text) {
    if (isASCII(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    result.toUTF8String(out);
    return out;
}

// Whether the text is already in canonical composition (as names typed on
// this system nearly always are).
bool isComposed(const std::string& text) {
    if (isASCII(text)) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const bool normalized = nfc->isNormalizedUTF8(text, status);
    return U_SUCCESS(status) && normalized;
}

// Takes the walk's paths over, leaving `files` without a buffer, and sorts
// them by their composed text. When every path is composed already, that is
// their byte order; otherwise only the paths that are not composed are given
// a key of their own, and paths of equal keys keep the walk's order.
std::vector<std::string> sortedPaths(std::vector<std::string>& files, bool& inByteOrder) {
    std::vector<std::string> paths = std::move(files);
    std::vector<std::string>().swap(files);
    constexpr std::size_t noKey = static_cast<std::size_t>(-1);
    std::vector<std::size_t> keyOf;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (isComposed(paths[i])) continue;
        if (keyOf.empty()) keyOf.assign(paths.size(), noKey);
        keyOf[i] = keys.size();
        keys.push_back(composed(paths[i]));
    }
    inByteOrder = keys.empty();
    if (inByteOrder) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    const auto key = [&](std::size_t i) -> const std::string& {
        return keyOf[i] == noKey ? paths[i] : keys[keyOf[i]];
    };
    std::vector<std::size_t> order(paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<std::string>().swap(keys);
    std::vector<std::size_t>().swap(keyOf);
    std::vector<std::string> sorted;
    sorted.reserve(paths.size());
    for (std::size_t i : order) sorted.push_back(std::move(paths[i]));
    return sorted;
}

// Whether the watched folder itself can be walked. A folder that can't be
// walked (an unmounted volume, a removed folder, one that can be listed but
// not entered, which the walk counts as unreadable) tells nothing about its
// files.
struct FolderCheck {
    std::optional<std::string> failure;
};

FolderCheck checkFolder(const std::string& root) {
    FolderCheck check;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        check.failure = std::generic_category().message(errno);
        return check;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::faccessat(fd, ".", X_OK, AT_EACCESS) != 0) {
        check.failure = std::generic_category().message(errno);
    }
    ::close(fd);
    return check;
}

// True when a file the walk did not list is there all the same: it came
// back after the walk, and the watch reports it for the next pass.
bool isThereNow(const std::string& path, const std::string& root) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && FileRules::isSupported(path) &&
           !FileRules::shouldSkip(path, root);
}

// For each file, the index of its stored row, or noRow. Both lists in byte
// order are joined in one sweep; otherwise the rows are hashed by path.
constexpr std::size_t noRow = static_cast<std::size_t>(-1);

std::vector<std::size_t> matchRows(const std::vector<std::string>& files, bool filesInByteOrder,
                                   const PassRows& rows) {
    std::vector<std::size_t> rowOfFile(files.size(), noRow);
    if (filesInByteOrder) {
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto byPath = [&](std::size_t a, std::size_t b) { return rows.path(a) < rows.path(b); };
        if (!std::is_sorted(order.begin(), order.end(), byPath)) std::sort(order.begin(), order.end(), byPath);
        std::size_t r = 0;
        for (std::size_t f = 0; f < files.size() && r < order.size(); ++f) {
            while (r < order.size() && rows.path(order[r]) < files[f]) ++r;
            if (r < order.size() && rows.path(order[r]) == files[f]) rowOfFile[f] = order[r++];
        }
        return rowOfFile;
    }
    std::unordered_map<std::string_view, std::size_t> rowIndex;
    rowIndex.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rowIndex.emplace(rows.path(i), i);
    for (std::size_t f = 0; f < files.size(); ++f) {
        if (auto found = rowIndex.find(files[f]); found != rowIndex.end()) rowOfFile[f] = found->second;
    }
    return rowOfFile;
}

// The usual key of an account ("user-" + its id + "/..."), told without
// taking the key apart.
bool hasAccountPrefix(std::string_view key, std::string_view accountID) {
    constexpr std::string_view prefix = "user-";
    return key.size() > prefix.size() + accountID.size() && key.starts_with(prefix) &&
           key.substr(prefix.size(), accountID.size()) == accountID && key[prefix.size() + accountID.size()] == '/';
}

// True when the storage key names an account other than accountID. A key
// that names nobody (the empty key of a file never sent) is nobody's.
bool namesOtherAccount(const std::string& storageKey, std::string_view accountID) {
    if (accountID.empty() || storageKey.empty() || hasAccountPrefix(storageKey, accountID)) return false;
    const auto owner = RetryQueueStore::inferredUserID(storageKey);
    return owner && *owner != accountID;
}


// How many files about to be sent name their keys on disk in one batch.
constexpr std::size_t kAnnounceBatch = 256;

// True when one of the folders holds path at any depth.
bool liesInAny(std::string_view path, const std::unordered_set<std::string_view>& folders) {
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (folders.contains(path.substr(0, slash))) return true;
    }
    return !path.empty() && path.front() == '/' && folders.contains("/");
}

} // namespace

bool SyncCoordinator::isOwnKey(const std::string& storageKey, std::string_view accountID) {
    if (accountID.empty() || storageKey.empty()) return false;
    return hasAccountPrefix(storageKey, accountID) || RetryQueueStore::inferredUserID(storageKey) == accountID;
}

const std::string* SyncCoordinator::ownerAmong(const std::string& path, const std::vector<std::string>& roots) {
    const std::string* owner = nullptr;
    for (const auto& root : roots) {
        if (root != path && FileRules::isAtOrBelow(path, root) && (!owner || root.size() > owner->size())) {
            owner = &root;
        }
    }
    return owner;
}

bool SyncCoordinator::claimFolder(const std::string& root, RunID run, std::stop_token cancel) {
    std::unique_lock lock(mutex_);
    const auto free = [&] {
        return !foldersInScan_.contains(root) && (passesOfRun_.empty() || passesOfRun_.begin()->first >= run);
    };
    if (!folderReleased_.wait(lock, cancel, free)) return false;
    foldersInScan_.insert(root);
    ++passesOfRun_[run];
    return true;
}

void SyncCoordinator::releaseFolder(const std::string& root, RunID run) {
    {
        std::lock_guard lock(mutex_);
        foldersInScan_.erase(root);
        if (--passesOfRun_[run] == 0) passesOfRun_.erase(run);
    }
    folderReleased_.notify_all();
}

std::vector<std::string> SyncCoordinator::innerRootsOf(const std::string& root) const {
    std::vector<std::string> inner;
    std::lock_guard lock(mutex_);
    for (const auto& other : roots_) {
        if (other != root && FileRules::isAtOrBelow(other, root) &&
            std::find(inner.begin(), inner.end(), other) == inner.end()) {
            inner.push_back(other);
        }
    }
    return inner;
}

PassRows SyncCoordinator::rowsOwnedBy(const std::string& root, const std::vector<std::string>& innerRoots,
                                      const std::string& accountID, std::vector<std::string>& leftToInner) {
    // Told as isOwnKey() and namesOtherAccount() tell it, without copying a
    // key of the account's usual shape. Without an account, no key is either.
    LocalDatabase::KeyTest keyTest;
    if (!accountID.empty()) {
        keyTest = [&](std::string_view key) {
            if (hasAccountPrefix(key, accountID)) return PassRows::kOwnKey;
            const std::string text(key);
            return isOwnKey(text, accountID)               ? PassRows::kOwnKey
                   : namesOtherAccount(text, accountID) ? PassRows::kOtherAccountsKey
                                                          : PassRows::kNoAccountsKey;
        };
    }
    const auto inInner = [&](const std::string& path) { return FileRules::isAtOrBelowAny(path, innerRoots); };
    PassRows rows(root);
    {
        std::vector<StoredStamp> own = database_->stamps(root, keyTest);
        if (!innerRoots.empty()) {
            std::erase_if(own, [&](const StoredStamp& row) {
                if (!inInner(row.path)) return false;
                leftToInner.push_back(row.path);
                return true;
            });
        }
        rows.setOwn(std::move(own));
    }
    // Rows below the folder recorded under another folder exist only where
    // rows are recorded under a folder that holds this one or lies inside
    // it; most passes find none and read no more.
    const std::vector<std::string> recorded = database_->rootPaths();
    if (std::any_of(recorded.begin(), recorded.end(), [&](const std::string& other) {
            return other != root && (FileRules::isAtOrBelow(root, other) ||
                                     (FileRules::isAtOrBelow(other, root) && !inInner(other)));
        })) {
        for (FileStateRow& row : database_->rowsBelow(root, root)) {
            if (inInner(row.path)) continue;
            StoredStamp stamp;
            stamp.path = row.path;
            stamp.bytes = row.bytes;
            stamp.mtimeMilliseconds = row.mtimeMilliseconds;
            stamp.digest = StoredStamp::digestOf(row.sha256);
            stamp.underRoot = false;
            if (keyTest) stamp.keyClass = keyTest(row.storageKey);
            rows.addStored(std::move(row), std::move(stamp));
        }
    }
    return rows;
}

void SyncCoordinator::scan(const std::string& root, const std::string& reason, bool tracksInitialIndexing, RunID run,
                           std::stop_token cancel) {
    if (!isLive(run)) return;
    // A pass lists the folder once and deletes what that list lacks, so two
    // passes of one folder must not overlap: the newer one waits, and then
    // lists the folder as the older one left it.
    if (!claimFolder(root, run, cancel)) return;
    struct Claim {
        SyncCoordinator* self;
        const std::string& root;
        RunID run;
        ~Claim() { self->releaseFolder(root, run); }
    } claim{this, root, run};
    if (!isLive(run) || cancel.stop_requested()) return;

    flushRetryQueue();
    log(reason + ": " + root);

    const FolderCheck before = checkFolder(root);
    MountTable mountsAtWalk = MountTable::current();
    const std::string mountsBefore = MountGuard::signatureOf(mountsAtWalk, root);
    // Watched folders inside this one are theirs alone.
    const std::vector<std::string> innerRoots = innerRootsOf(root);

    // Whose rows count as this account's own: read once, from the stored
    // session, not for every file.
    std::string accountID;
    try {
        if (auto session = client_->currentSession(); session && session->user) accountID = session->user->id;
    } catch (const std::exception&) {
    }

    // Files of this folder's that an inner folder judges now: what is
    // remembered of them stays until it has.
    std::vector<std::string> leftToInner;
    // The stored rows don't depend on the walk: they are read meanwhile, on
    // a thread of their own (this pass holds the folder, so no other pass
    // writes them). The future, declared after all that the thread uses,
    // waits for it on every way out of this function; without a thread to
    // be had, the rows are read when asked for.
    std::future<PassRows> rowsRead =
        std::async(std::launch::async | std::launch::deferred, [this, &root, &innerRoots, &accountID, &leftToInner] {
            return rowsOwnedBy(root, innerRoots, accountID, leftToInner);
        });

    // A rescan neither counts nor logs unsupported files: it holds none.
    auto enumeration = FileRules::enumerateFiles(
        root, tracksInitialIndexing ? FileRules::UnsupportedFiles::listed : FileRules::UnsupportedFiles::dropped,
        cancel, innerRoots);
    // A walk cut short (by a stop) lists part of the folder only: nothing is
    // sent or deleted from it.
    if (cancel.stop_requested()) return;
    bool filesInByteOrder = false;
    const std::vector<std::string> files = sortedPaths(enumeration.supportedFiles, filesInByteOrder);

    // The files' sizes and times, read by this thread and a helper.
    std::vector<FileStamp> stamps(files.size());
    std::vector<int> stampErrors(files.size(), 0);
    readFileStamps(files, stamps, stampErrors, 2, [this, run] { return isLive(run); });
    PassRows rows = rowsRead.get();

    if (tracksInitialIndexing &&
        addUnsupportedFiles(static_cast<std::int64_t>(enumeration.unsupportedFiles.size()), run)) {
        for (const auto& file : enumeration.unsupportedFiles) {
            log("Unsupported file type skipped: " + file);
        }
    }
    // Documents whose path can't be a storage key or a row's path: told in
    // every pass, since they are never synced.
    for (const auto& file : enumeration.unnamableFiles) {
        log("File name is not valid UTF-8, skipped: " + FileRules::printablePath(file));
    }
    if (tracksInitialIndexing) {
        if (auto total = addTotalFiles(static_cast<std::int64_t>(files.size()), run)) {
            log("Found " + std::to_string(*total) + " files. Indexing...");
        }
    }
    std::vector<std::string>().swap(enumeration.unsupportedFiles);
    std::vector<std::string>().swap(enumeration.unnamableFiles);
    // Folders the walk could not read hide their files; those files are not gone.
    const std::vector<FileRules::UnreadableFolder> unreadable = std::move(enumeration.unreadableFolders);

    // Each file's stored row; rows that no file claims belong to vanished files.
    const std::vector<std::size_t> rowOfFile = matchRows(files, filesInByteOrder, rows);
    std::vector<bool> rowSeen(rows.size(), false);
    for (std::size_t row : rowOfFile) {
        if (row != noRow) rowSeen[row] = true;
    }

    // A queued file not found is judged as a row: its upload may have
    // registered a hosted row that no stored row names. It is one of the
    // rows whose mounts stay remembered until it is judged.
    appendQueuedFilesMissing(root, innerRoots, files, accountID, rows, leftToInner);
    rowSeen.resize(rows.size(), false);

    // What is remembered of the mounts the files are on goes to disk before
    // any row of them does. When something was mounted or unmounted since
    // the walk, its list is not what the folder holds: nothing is sent or
    // deleted, and the change rescans the folder.
    MountGuard mounts(root, *database_, rows, rowSeen, std::move(leftToInner), std::move(mountsAtWalk));
    const bool mountsMoved = !mounts.rememberFound(files, mountsBefore);

    Counters counters;
    std::string content; // each small file's bytes in turn
    // What announceSends() put on disk for the files about to be sent.
    SendBatch batch;
    for (std::size_t i = 0; i < files.size() && !mountsMoved; ++i) {
        if (!isLive(run) || cancel.stop_requested()) break;
        const auto& file = files[i];
        const std::size_t row = rowOfFile[i];
        if (i >= batch.end) batch = announceSends(root, files, i, rowOfFile, rows, stamps, stampErrors, accountID);
        try {
            if (stampErrors[i] != 0) throw std::system_error(stampErrors[i], std::generic_category(), file);
            // An unchanged file is told by its row's stamp: its full row is
            // read only when its queued item needs settling.
            ScanResult result = ScanResult::skipped;
            if (row == noRow || !isUnchanged(rows.stamp(row), stamps[i]) ||
                (!accountID.empty() && isQueued(file))) {
                // A row the batch wrote over is judged as it was before.
                const SendBatch::Planned* planned = batch.find(i);
                std::optional<FileStateRow> stored;
                if (!planned) stored = storedRowOf(file, row, rows);
                const std::optional<FileStateRow>& previous = planned ? planned->previous : stored;
                result = processFile(file, root, previous ? &*previous : nullptr, stamps[i], accountID, cancel,
                                     content, planned ? planned->plan : SendPlan(), run);
            }
            switch (result) {
            case ScanResult::uploaded: ++counters.uploaded; break;
            case ScanResult::skipped: ++counters.skipped; break;
            case ScanResult::deleted: ++counters.deleted; break;
            case ScanResult::failed: ++counters.failed; break;
            }
        } catch (const CancellationError&) {
            break; // cut short before its upload; the file was left as it was
        } catch (const std::exception& error) {
            ++counters.failed;
            log("Upload failed, queued for retry: " + file + " (" + error.what() + ")");
        }
        if (tracksInitialIndexing) {
            if (auto scanned = countScannedFile(run)) log("Scanned: " + std::to_string(*scanned));
        }
    }

    // Deletes are trusted only when the folder could be walked, nothing was
    // mounted or unmounted there meanwhile, and each folder is on the mount
    // its files were last seen on (or, where that is not remembered, still
    // shows some of them): another volume mounted over it, or the one it was
    // on unmounted, shows other files.
    const FolderCheck after = checkFolder(root);
    std::optional<std::string> openFailure = before.failure ? before.failure : after.failure;
    mounts.readMountsAgain();
    if (!openFailure && (mountsMoved || mounts.signature() != mountsBefore)) {
        openFailure = "something was mounted or unmounted there during the scan";
    }
    if (openFailure) {
        log("Cannot open " + root + " (" + *openFailure + "); deletes skipped for this folder.");
    } else {
        std::unordered_set<std::string_view> hidden;
        for (const auto& folder : unreadable) {
            if (!hidden.insert(folder.path.native()).second) continue;
            log("Cannot open " + folder.path.native() + " (" + std::generic_category().message(folder.error) +
                "); deletes skipped for this folder.");
        }
        std::vector<bool> rowDeleted(rows.size(), false);
        bool goingAway = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& path = rows.path(i);
            if (rowSeen[i] || (!hidden.empty() && liesInAny(path, hidden))) continue;
            if (isThereNow(path, root) || mounts.keeps(i)) continue;
            // Going away ends the deletes as it ends the uploads: the rows
            // left are still judged, so that the next pass deletes them
            // whatever it learns meanwhile.
            goingAway = goingAway || shutdown_.stop_requested();
            if (goingAway) continue;
            try {
                if (rows.isQueuedFile(i)) {
                    withdrawQueuedFile(*rows.whole(i), accountID);
                    ++counters.deleted;
                } else if (const std::optional<FileStateRow> stored = database_->fileRecord(path)) {
                    // (A row gone meanwhile leaves nothing to delete.)
                    deleteRemoteFile(*stored);
                    // Its queued item, when it names the same key, goes with it.
                    if (isQueued(path) && !stored->storageKey.empty()) {
                        retryQueue_->removeWithNextWrite(path, accountID, stored->storageKey);
                    }
                    ++counters.deleted;
                }
                rowDeleted[i] = true;
            } catch (const std::exception& error) {
                if (shutdown_.stop_requested()) continue; // cut short by going away, not failed
                ++counters.failed;
                log("Delete sync warning for " + path + ": " + error.what());
            }
        }
        tellMountChanges(root, mounts.changes());
        mounts.save(files, rowDeleted);
    }

    // Work left failed (the network away, say) is tried again by a rescan
    // that nothing else may ask for soon.
    notePassOutcome(root, run, counters.failed > 0);
    log("Summary: uploaded " + std::to_string(counters.uploaded) + ", skipped " + std::to_string(counters.skipped) +
        ", deleted " + std::to_string(counters.deleted) + ", failed " + std::to_string(counters.failed) + ".");
}

SyncCoordinator::SendPlan SyncCoordinator::planSend(const std::string& file, const FileStateRow* previous,
                                                    const std::string& userID, std::string logicalPath,
                                                    std::string storageKey) {
    SendPlan plan;
    plan.logicalPath = std::move(logicalPath);
    plan.storageKey = std::move(storageKey);
    const bool rowNamesOwnKey = previous && isOwnKey(previous->storageKey, userID);
    if (!rowNamesOwnKey) {
        plan.earlyRow = true;
    } else if (previous->storageKey != plan.storageKey) {
        plan.queueFirst = true;
    }
    if (isQueued(file)) {
        const auto queued = retryQueue_->find(file, userID);
        if (queued && isOwnKey(queued->storageKey, userID) && queued->storageKey != plan.storageKey &&
            !(rowNamesOwnKey && queued->storageKey == previous->storageKey)) {
            plan.retireFirst = queued->storageKey;
        }
    }
    return plan;
}

RetryQueueItem SyncCoordinator::queuedItemFor(const std::string& file, const std::string& storageKey,
                                              const std::string& logicalPath, std::int64_t size,
                                              const std::string& userID) {
    RetryQueueItem item;
    item.localPath = file;
    item.storageKey = storageKey;
    item.legacyStorageKey = FileRules::legacyStorageKey(userID, logicalPath);
    item.bytes = size;
    item.mimeType = FileRules::mimeType(file);
    item.logicalPath = logicalPath;
    item.userID = userID;
    item.attempts = 0;
    return item;
}

const SyncCoordinator::SendBatch::Planned* SyncCoordinator::SendBatch::find(std::size_t file) {
    while (next < plans.size() && plans[next].file < file) ++next;
    return next < plans.size() && plans[next].file == file ? &plans[next] : nullptr;
}

std::optional<FileStateRow> SyncCoordinator::storedRowOf(const std::string& file, std::size_t row,
                                                        const PassRows& rows) {
    if (row == noRow) return std::nullopt;
    if (const FileStateRow* whole = rows.whole(row)) return *whole;
    return database_->fileRecord(file);
}

bool SyncCoordinator::isUnchanged(const StoredStamp& row, const FileStamp& stamp) const {
    return stamp.size <= config_.maxUploadBytes && row.bytes == stamp.size &&
           row.mtimeMilliseconds == stamp.mtimeMilliseconds && row.digest != StoredStamp::Digest::tooLarge &&
           row.underRoot && row.keyClass != PassRows::kOtherAccountsKey;
}

SyncCoordinator::SendBatch SyncCoordinator::announceSends(const std::string& root,
                                                          const std::vector<std::string>& files, std::size_t from,
                                                          const std::vector<std::size_t>& rowOfFile,
                                                          const PassRows& rows,
                                                          const std::vector<FileStamp>& stamps,
                                                          const std::vector<int>& stampErrors,
                                                          const std::string& accountID) {
    SendBatch batch;
    // Without the account, each file's own step finds it and plans itself.
    if (accountID.empty()) {
        batch.end = files.size();
        return batch;
    }
    std::vector<FileStateRow> earlyRows;
    std::vector<std::size_t> queuedFirst; // places in batch.plans
    std::size_t i = from;
    for (; i < files.size() && batch.plans.size() < kAnnounceBatch; ++i) {
        if (stampErrors[i] != 0 || stamps[i].size > config_.maxUploadBytes) continue;
        const StoredStamp* stored = rowOfFile[i] == noRow ? nullptr : &rows.stamp(rowOfFile[i]);
        // Only the files sent whatever their content: new ones, and those
        // whose row stands for another upload of this account's than this
        // folder's. (A row of another account's is left as it is until its
        // file is reached.)
        if (stored && ((stored->underRoot && stored->keyClass == PassRows::kOwnKey) ||
                       stored->keyClass == PassRows::kOtherAccountsKey)) {
            continue;
        }
        std::optional<FileStateRow> previous;
        try {
            previous = storedRowOf(files[i], rowOfFile[i], rows);
        } catch (const std::exception&) {
            continue; // the file's own step reads it again, and reports the failure
        }
        std::string logicalPath = FileRules::logicalPath(files[i], root);
        std::string key = FileRules::buildStorageKey(accountID, root, logicalPath);
        SendPlan plan = planSend(files[i], previous ? &*previous : nullptr, accountID, std::move(logicalPath),
                                 std::move(key));
        // A key to retire first costs requests: left to the file's own step.
        if (!plan.retireFirst.empty() || (!plan.earlyRow && !plan.queueFirst)) continue;
        if (plan.earlyRow) {
            earlyRows.push_back(FileStateRow{files[i], root, plan.logicalPath, plan.storageKey, std::string(), -1, 0});
        } else {
            queuedFirst.push_back(batch.plans.size());
        }
        batch.plans.push_back({i, std::move(plan), std::move(previous)});
    }
    batch.end = i;
    // What can't be written here is written by each file's own step, which
    // then reports the failure.
    const auto forget = [&](bool early) {
        for (auto& planned : batch.plans) {
            if (planned.plan.earlyRow == early) planned.plan = SendPlan();
        }
    };
    try {
        database_->upsertAll(earlyRows);
    } catch (const std::exception&) {
        forget(true);
    }
    if (!queuedFirst.empty()) {
        try {
            for (std::size_t place : queuedFirst) {
                const auto& planned = batch.plans[place];
                queue(queuedItemFor(files[planned.file], planned.plan.storageKey, planned.plan.logicalPath,
                                    stamps[planned.file].size, accountID));
            }
            retryQueue_->flush();
        } catch (const std::exception&) {
            forget(false);
        }
    }
    return batch;
}

ScanResult SyncCoordinator::processFile(const std::string& file, const std::string& root,
                                        const FileStateRow* previous, const FileStamp& stamp,
                                        std::string_view accountID, std::stop_token cancel, std::string& content,
                                        const SendPlan& planned, RunID run) {
    const std::int64_t size = stamp.size;
    const double mtime = stamp.mtimeMilliseconds;

    if (size > config_.maxUploadBytes) {
        const std::string logicalPath = FileRules::logicalPath(file, root);
        log("File too large for upload, skipped: " + file);
        database_->upsert(FileStateRow{file, root, logicalPath, previous ? previous->storageKey : std::string(),
                                       std::string(StoredStamp::tooLargeMarker), size, mtime});
        return ScanResult::skipped;
    }

    // A row recorded under another folder (one that owned the file before)
    // or under another account's key stands for another upload than the one
    // this folder makes for the signed-in account: the file is sent anew.
    const auto rowIsThisUpload = [&](std::string_view account) {
        return previous->rootPath == root && !namesOtherAccount(previous->storageKey, account);
    };
    // A file that was over the limit was never sent as it is now; a row
    // whose size is a mark (see kUnsentBytes) matches no file.
    if (previous && previous->bytes == size && previous->mtimeMilliseconds == mtime &&
        previous->sha256 != StoredStamp::tooLargeMarker && rowIsThisUpload(accountID)) {
        settleQueuedKey(file, previous->storageKey, accountID);
        return ScanResult::skipped;
    }

    const std::string logicalPath =
        planned.storageKey.empty() ? FileRules::logicalPath(file, root) : planned.logicalPath;
    // Read once: a small file's bytes are hashed and later sent from memory.
    HashedFile hashed;
    try {
        hashed = readForUpload(file, cancel, content);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::operation_canceled && cancel.stop_requested()) throw CancellationError();
        throw;
    }
    const std::string& sha = hashed.sha256;
    const std::stop_token stop = shutdown_.get_token();

    std::string userID;
    if (auto session = client_->currentSession(); session && session->user) {
        userID = session->user->id;
    } else if (auto user = client_->currentUser(stop)) {
        userID = user->id;
    } else {
        throw SupabaseHTTPError::notAuthenticated();
    }

    const bool announced = !planned.storageKey.empty() && userID == accountID;
    const std::string storageKey =
        announced ? planned.storageKey : FileRules::buildStorageKey(userID, root, logicalPath);

    if (previous && previous->sha256 == sha && rowIsThisUpload(userID) &&
        !triedWithOtherContent(file, previous->storageKey, sha, userID)) {
        database_->upsert(FileStateRow{file, root, logicalPath, previous->storageKey, sha, size, mtime});
        settleQueuedKey(file, previous->storageKey, userID);
        return ScanResult::skipped;
    }

    // This very content was sent by the drain of this start, which queued it
    // again: that outcome stands, the file is not sent twice.
    if (auto failure = takeDrainFailure(file, storageKey, size, mtime, sha)) throw std::runtime_error(*failure);

    SyncMode mode;
    {
        std::lock_guard lock(mutex_);
        mode = currentMode_;
    }
    if (sync_mode::processingDelayNanoseconds(mode) > 0) {
        pause(timing_.uploadPause.value_or(std::chrono::nanoseconds(sync_mode::processingDelayNanoseconds(mode))),
              cancel);
    }

    // A pass of a run that was stopped sends no file it had not begun to:
    // the next start may be sending it already.
    if (!isLive(run)) throw CancellationError();
    // Another sender has the file (the drain of a newer start, in the
    // moment since the check): once it is done, the file is judged by what
    // it recorded.
    if (!claimSend(file)) {
        if (!awaitSendOf(file, run, cancel)) throw CancellationError();
        std::optional<FileStateRow> now = database_->fileRecord(file);
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), file);
        const FileStamp current{static_cast<std::int64_t>(info.st_size),
                                static_cast<double>(info.st_mtim.tv_sec) * 1000.0 +
                                    static_cast<double>(info.st_mtim.tv_nsec) / 1'000'000.0};
        return processFile(file, root, now ? &*now : nullptr, current, accountID, cancel, content, SendPlan(), run);
    }
    const SendClaim claim{this, file};

    const std::string mimeType = FileRules::mimeType(file);
    // Unless the pass's batch did already, the key the file is sent under is
    // named on disk before anything is sent (see planSend()).
    const SendPlan plan = announced ? SendPlan() : planSend(file, previous, userID, logicalPath, storageKey);
    // The item's place is needed for the key sent under now: a key only that
    // item names gives way first (a failure leaves the item as it is).
    if (!plan.retireFirst.empty()) deleteHostedRow(plan.retireFirst, stop);
    try {
        // Other bytes than the row records are about to be stored under its
        // key: until they are recorded, the row records no content, so that
        // the file put back as it was after a cut is not taken for what is
        // stored.
        if (plan.earlyRow || (previous && previous->storageKey == storageKey && !previous->sha256.empty() &&
                              previous->sha256 != StoredStamp::tooLargeMarker)) {
            database_->upsert(FileStateRow{file, root, logicalPath, storageKey, std::string(), kUnsentBytes, 0});
        }
        if (plan.queueFirst) {
            queue(queuedItemFor(file, storageKey, logicalPath, size, userID));
            retryQueue_->flush();
        }
        // The file may have changed since it was listed or during the pause:
        // the rows describe the bytes sent.
        const SentContent sent = uploadAsItIs(file, storageKey, mimeType, stop, hashed);
        const RemoteFileRecord remote =
            client_->upsertRemoteFile(logicalPath, storageKey, sent.bytes, mimeType, sent.sha256, stop);
        registerIngest(remote, sent.sha256, stop,
                       previous && isDeleteBegun(*previous) && previous->storageKey == storageKey);
        // Before the row forgets the key it named: a failure here leaves it,
        // and the retry of the upload retires that key then.
        if (previous) retireReplacedKey(*previous, storageKey, userID, stop);
        database_->upsert(
            FileStateRow{file, root, logicalPath, storageKey, sent.sha256, sent.bytes, sent.mtimeMilliseconds});
        dropQueuedItem(file, userID);
        return ScanResult::uploaded;
    } catch (const std::exception& error) {
        // The row (which records no content yet when it was new) and the
        // item stand for the file until it is sent.
        RetryQueueItem item = queuedItemFor(file, storageKey, logicalPath, size, userID);
        item.mimeType = mimeType;
        item.sha256 = sha;
        item.lastError = error.what();
        queue(item); // its own failure replaces the upload's
        throw;
    }
}

bool SyncCoordinator::triedWithOtherContent(const std::string& file, const std::string& storageKey,
                                            const std::string& sha256, const std::string& userID) const {
    if (!isQueued(file)) return false;
    const auto queued = retryQueue_->find(file, userID);
    return queued && queued->wasTried() && queued->storageKey == storageKey && queued->sha256 &&
           *queued->sha256 != sha256;
}

void SyncCoordinator::settleQueuedKey(const std::string& file, const std::string& keptKey,
                                      std::string_view accountID) {
    if (accountID.empty() || !isQueued(file)) return;
    const std::string account(accountID);
    const auto queued = retryQueue_->find(file, account);
    if (!queued || !isOwnKey(queued->storageKey, accountID)) return;
    if (queued->storageKey != keptKey) deleteHostedRow(queued->storageKey, shutdown_.get_token());
    retryQueue_->removeWithNextWrite(file, account, queued->storageKey);
    std::lock_guard lock(mutex_);
    queuedFiles_.erase(file);
}

void SyncCoordinator::retireReplacedKey(const FileStateRow& replaced, const std::string& newKey,
                                        const std::string& userID, std::stop_token stop) {
    const std::string& key = replaced.storageKey;
    if (key.empty() || key == newKey || RetryQueueStore::inferredUserID(key) != userID) return;
    markDeleteBegun(replaced);
    deleteHostedRow(key, stop);
}

bool SyncCoordinator::claimSend(const std::string& file) {
    std::lock_guard lock(mutex_);
    return filesInFlight_.insert(file).second;
}

void SyncCoordinator::releaseSend(const std::string& file) {
    {
        std::lock_guard lock(mutex_);
        filesInFlight_.erase(file);
    }
    sendEnded_.notify_all();
}

bool SyncCoordinator::awaitSendOf(const std::string& file, RunID run, std::stop_token cancel) {
    std::unique_lock lock(mutex_);
    sendEnded_.wait(lock, cancel, [&] { return !filesInFlight_.contains(file) || !isLiveLocked(run); });
    return !cancel.stop_requested() && isLiveLocked(run);
}
} // namespace tarnwell
