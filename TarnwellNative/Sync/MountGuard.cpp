#include "Sync/MountGuard.hpp"

#include <algorithm>
#include <map>

#include <sys/stat.h>

#include "Sync/MountPaths.hpp"

namespace tarnwell {

using mount_detail::isAtOrBelow;
using mount_detail::isStrictlyBelow;
using mount_detail::kSeenMountsKey;
using mount_detail::realPath;

MountGuard::MountGuard(const std::string& root, LocalDatabase& database, const PassRows& rows,
                       const std::vector<bool>& rowSeen, std::vector<std::string> othersJudge, MountTable table)
    : root_(root), database_(database), rows_(rows), rowSeen_(rowSeen), others_(std::move(othersJudge)),
      key_(kSeenMountsKey + root), mounts_(root, std::move(table)) {
    if (!mounts_.known()) return;
    if (auto text = database_.preference(key_)) {
        seen_ = SeenMounts::fromJSON(*text);
        remembered_ = true;
        stored_ = seen_;
    }
    // A folder that is no longer watched on its own hands its rows over to
    // the folder that holds them now, and with them what it remembered.
    std::map<std::string_view, std::optional<SeenMounts>> others;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const std::string& rootPath = rows_.rootPath(i);
        if (rootPath == root_) continue;
        auto [other, added] = others.try_emplace(rootPath);
        if (added) {
            if (auto text = database_.preference(kSeenMountsKey + rootPath)) {
                other->second = SeenMounts::fromJSON(*text);
            }
        }
        const std::string& path = rows_.path(i);
        handedOver_.emplace(i, other->second ? std::string(other->second->ofFile(path, parentFolder(path)))
                                             : std::string());
    }
}

std::string MountGuard::signatureNow(const std::string& root) {
    return signatureOf(MountTable::current(), root);
}

std::string MountGuard::signatureOf(const MountTable& table, const std::string& root) {
    return table.signature(root, realPath(root));
}

void MountGuard::readMountsAgain() {
    mounts_ = RootMounts(root_, MountTable::current());
    isFolder_.clear();
}

bool MountGuard::rememberFound(const std::vector<std::string>& files, const std::string& walkSignature) {
    if (!mounts_.known() || files.empty()) return true;
    bool covered = remembered_;
    std::string_view lastFolder;
    for (std::size_t i = 0; i < files.size() && covered; ++i) {
        const std::string_view folder = parentFolder(files[i]);
        if (i > 0 && folder == lastFolder && !seen_.hasFiles()) continue;
        lastFolder = folder;
        covered = seen_.ofFile(files[i], folder) == mounts_.identityOf(folder);
    }
    std::optional<SeenMounts> next;
    if (!covered) next = nextMemory(files, [&](std::size_t i) { return !rowSeen_[i]; });
    // The mounts were looked up after the walk: they must still be the ones
    // it walked, or a file of a volume gone meanwhile would be remembered on
    // the bare folder left in its place.
    if (signatureNow(root_) != walkSignature) return false;
    if (next) write(*next);
    return true;
}

void MountGuard::noteChange(const std::string& folder, std::string line, std::string key) {
    if (std::none_of(changes_.begin(), changes_.end(), [&](const Change& c) { return c.folder == folder; })) {
        changes_.push_back({folder, std::move(line), std::move(key)});
    }
}

bool MountGuard::keeps(std::size_t index) {
    if (!mounts_.known()) return false; // nothing to tell mounts by: the folder is trusted
    const std::string_view folder = parentFolder(rows_.path(index));
    const std::string_view was = memoryOf(index);
    if (was.empty()) return keepsUnremembered(index);
    std::string top(folder);
    const std::string now = mounts_.identityOf(top);
    if (was == now) return false;
    // Up to the folder where the change begins (a mount point, as a rule).
    while (top != root_) {
        const std::string parent(parentFolder(top));
        if (!isAtOrBelow(parent, root_) || seen_.ofFolder(parent) != was || mounts_.identityOf(parent) != now) break;
        top = parent;
    }
    const bool volumeAway = isStrictlyBelow(mountPointOf(was), mountPointOf(now));
    noteChange(top,
               "Cannot open " + top + " (" +
                   (volumeAway ? "the volume it was on is not mounted" : "another volume or folder is mounted over it") +
                   "); deletes skipped for this folder.",
               std::string(was) + '\n' + now);
    return true;
}

bool MountGuard::isFolder(const std::string& path) {
    if (auto found = isFolder_.find(path); found != isFolder_.end()) return found->second;
    struct stat info {};
    const bool folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return isFolder_.emplace(path, folder).first->second;
}

const std::unordered_set<std::string>& MountGuard::foldersShowingUnremembered() {
    if (showingUnremembered_) return *showingUnremembered_;
    auto& folders = showingUnremembered_.emplace();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!rowSeen_[i]) continue;
        std::string_view folder = parentFolder(rows_.path(i));
        if (!memoryOf(i).empty()) continue;
        while (folders.emplace(folder).second && folder != root_ && isStrictlyBelow(folder, root_)) {
            folder = parentFolder(folder);
        }
    }
    return folders;
}

std::string_view MountGuard::memoryOf(std::size_t row) const {
    if (auto judged = judgedGone_.find(row); judged != judgedGone_.end()) return judged->second;
    if (!handedOver_.empty()) {
        if (auto handed = handedOver_.find(row); handed != handedOver_.end()) return handed->second;
    }
    return seen_.ofFile(rows_.path(row), parentFolder(rows_.path(row)));
}

// The mount recorded for the nearest folder at or above `folder` (up to the
// root) that was seen without the files below it; empty when none was.
static std::string_view heldAbove(const SeenMounts& seen, std::string_view folder, std::string_view root) {
    while (true) {
        if (auto held = seen.heldFolder(folder); !held.empty()) return held;
        if (folder == root || !isStrictlyBelow(folder, root)) return {};
        folder = parentFolder(folder);
    }
}

// The volumes, mounted at or below the root, on which files not seen since
// the mounts were remembered show again where something else stood when
// they were missed: such a volume is back, and where its files were is
// known.
const std::unordered_set<std::string>& MountGuard::volumesBack() {
    if (volumesBack_) return *volumesBack_;
    auto& volumes = volumesBack_.emplace();
    if (!remembered_) return volumes;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!rowSeen_[i]) continue;
        const std::string_view folder = parentFolder(rows_.path(i));
        if (!memoryOf(i).empty() || !mounts_.onVolumeWithin(folder)) continue;
        const std::string& now = mounts_.identityOf(folder);
        if (heldAbove(seen_, folder, root_) != now) volumes.insert(now);
    }
    return volumes;
}

// A file synced before its mount was remembered, and not found now. It is
// judged gone when something tells where it was:
// - the volume its folder is on now is back (see volumesBack()), and its
//   folder was not on it already when the file was missed;
// - its folder, seen there without it before, is gone from the mount it
//   was seen on: it was removed;
// - its folder (or, when that is gone, the nearest folder above it that is
//   there) still shows some of the other files synced before the mounts
//   were remembered: a bare mount-point folder, or anything mounted over
//   the folder, shows none of them. Files synced since do not count, as
//   they may have been written into a bare mount-point folder.
// Otherwise it stays: its folder might be a volume's bare mount point.
bool MountGuard::keepsUnremembered(std::size_t index) {
    const std::string own(parentFolder(rows_.path(index)));
    const std::string& now = mounts_.identityOf(own);
    bool gone = volumesBack().contains(now) && heldAbove(seen_, own, root_) != now;
    if (!gone) {
        const std::string_view held = seen_.heldFolder(own);
        gone = !held.empty() && held == now && !isFolder(own);
    }
    if (!gone) {
        std::string folder = own;
        while (folder != root_ && isStrictlyBelow(folder, root_) && !isFolder(folder)) {
            folder = std::string(parentFolder(folder));
        }
        if (!foldersShowingUnremembered().contains(folder)) {
            noteChange(folder,
                       "None of the synced files of " + folder +
                           " is there, and the volume they were on is not known (it may not be mounted); deletes "
                           "skipped for this folder.",
                       "not remembered");
            return true;
        }
    }
    judgedGone_.emplace(index, now);
    return false;
}

void MountGuard::save(const std::vector<std::string>& files, const std::vector<bool>& rowDeleted) {
    if (!mounts_.known()) return;
    write(nextMemory(files, [&](std::size_t i) { return !rowSeen_[i] && !rowDeleted[i]; }));
}

void MountGuard::write(const SeenMounts& next) {
    // Written also when empty: from then on, a file with nothing remembered
    // was missed by a pass.
    if (stored_ && next == *stored_) return;
    database_.setPreference(next.toJSON(), key_);
    stored_ = next;
}

template <typename Stays>
SeenMounts MountGuard::nextMemory(const std::vector<std::string>& files, const Stays& stays) {
    const std::string& rootIdentity = mounts_.rootIdentity();
    bool anyStays = !others_.empty();
    bool staysOnRoot = true;
    for (std::size_t i = 0; i < rows_.size() && staysOnRoot; ++i) {
        if (!stays(i)) continue;
        anyStays = true;
        staysOnRoot = memoryOf(i) == rootIdentity;
    }
    for (std::size_t i = 0; i < others_.size() && staysOnRoot; ++i) {
        staysOnRoot = seen_.ofFile(others_[i], parentFolder(others_[i])) == rootIdentity;
    }
    SeenMounts next;
    if (!anyStays) {
        // The common case: every row was found or deleted, and each file
        // found is on what is mounted at the deepest mount point above its
        // folder, or on the root's mount. Only those boundaries that files
        // were found below are remembered.
        const auto& points = mounts_.innerPoints();
        std::vector<bool> used(points.size(), false);
        bool rootUsed = false;
        std::string_view lastFolder;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string_view folder = parentFolder(files[i]);
            if (i > 0 && folder == lastFolder) continue;
            lastFolder = folder;
            if (const auto point = mounts_.pointOf(folder)) {
                used[*point] = true;
            } else {
                rootUsed = true;
            }
        }
        std::vector<std::pair<std::string, std::string>> boundaries;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (used[i]) boundaries.emplace_back(points[i], mounts_.identityAt(i));
        }
        next = SeenMounts::boundaries(root_, rootUsed ? &rootIdentity : nullptr, boundaries);
    } else if (mounts_.single() && staysOnRoot) {
        next = SeenMounts::single(root_, rootIdentity);
    } else {
        // A found file was on its folder's mount now; a row that stays keeps
        // what was remembered of it, which may be nothing: where its file was
        // is not learnt from a pass that did not see it.
        std::vector<SeenMounts::Item> items;
        items.reserve(files.size());
        std::string_view lastFolder;
        const std::string* lastIdentity = nullptr;
        for (const auto& file : files) {
            const std::string_view folder = parentFolder(file);
            if (!lastIdentity || folder != lastFolder) {
                lastFolder = folder;
                lastIdentity = &mounts_.identityOf(folder);
            }
            items.push_back({file, folder, *lastIdentity});
        }
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!stays(i)) continue;
            items.push_back({rows_.path(i), parentFolder(rows_.path(i)), memoryOf(i)});
        }
        for (const auto& file : others_) {
            const std::string_view folder = parentFolder(file);
            items.push_back({file, folder, seen_.ofFile(file, folder)});
        }
        next = SeenMounts::build(items, seen_, root_);
        // What was seen of the folders of the files another pass judges.
        for (const auto& file : others_) {
            if (!seen_.ofFile(file, parentFolder(file)).empty()) continue;
            for (std::string_view folder = parentFolder(file);; folder = parentFolder(folder)) {
                if (auto held = seen_.heldFolder(folder); !held.empty()) next.holdFolder(std::string(folder), std::string(held));
                if (folder == root_ || !isStrictlyBelow(folder, root_)) break;
            }
        }
        // For the files whose mount is still not known: the mount of the
        // folder they were missed in, or of the nearest folder above it
        // that is there. A folder not there now keeps what was seen of it.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!stays(i) || !memoryOf(i).empty()) continue;
            std::string folder(parentFolder(rows_.path(i)));
            while (true) {
                if (isFolder(folder)) {
                    next.holdFolder(folder, mounts_.identityOf(folder));
                    break;
                }
                if (auto held = seen_.heldFolder(folder); !held.empty()) next.holdFolder(folder, std::string(held));
                if (folder == root_ || !isStrictlyBelow(folder, root_)) break;
                folder = std::string(parentFolder(folder));
            }
        }
    }
    return next;
}

} // namespace tarnwell
