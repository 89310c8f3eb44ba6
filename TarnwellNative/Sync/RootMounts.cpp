#include "Sync/RootMounts.hpp"

#include <algorithm>

#include "Sync/MountPaths.hpp"

namespace tarnwell {

using mount_detail::isAtOrBelow;
using mount_detail::isStrictlyBelow;
using mount_detail::realPath;

RootMounts::RootMounts(std::string root, MountTable table) : root_(std::move(root)), table_(std::move(table)) {
    if (table_.empty()) return;
    const std::string real = realPath(root_);
    signature_ = table_.signature(root_, real);
    const auto id = table_.mountOf(root_);
    const MountEntry* entry = id ? table_.find(*id) : nullptr;
    if (!entry) return;
    known_ = true;
    rootIsMountPoint_ = entry->mountPoint == real;
    rootIdentity_ = mountIdentity(*entry);
    // The walk does not follow links, so a folder below the root is the
    // root's real path plus its own part below the root.
    const std::string_view base = root_ == "/" ? std::string_view() : std::string_view(root_);
    for (const auto& inner : table_.entries()) {
        if (!isStrictlyBelow(inner.mountPoint, real)) continue;
        const std::string_view below = std::string_view(inner.mountPoint).substr(real == "/" ? 0 : real.size());
        innerPoints_.push_back(std::string(base) + std::string(below));
    }
    std::sort(innerPoints_.begin(), innerPoints_.end());
    innerPoints_.erase(std::unique(innerPoints_.begin(), innerPoints_.end()), innerPoints_.end());
}

const std::string& RootMounts::identityOfMount(std::uint64_t id) {
    if (auto found = identities_.find(id); found != identities_.end()) return found->second;
    const MountEntry* entry = table_.find(id);
    // A mount made after the table was read: unknown, so never the one remembered.
    return identities_.emplace(id, entry ? mountIdentity(*entry) : std::string("(unknown mount)")).first->second;
}

std::optional<std::size_t> RootMounts::pointOf(std::string_view folder) const {
    if (innerPoints_.empty() || folder == root_ || !isStrictlyBelow(folder, root_)) return std::nullopt;
    // Nothing is mounted between the deepest mount point above a folder and
    // the folder: it is on what is mounted there.
    std::optional<std::size_t> deepest;
    for (std::size_t i = 0; i < innerPoints_.size(); ++i) {
        if (isAtOrBelow(folder, innerPoints_[i]) && (!deepest || innerPoints_[i].size() > innerPoints_[*deepest].size())) {
            deepest = i;
        }
    }
    return deepest;
}

const std::string& RootMounts::identityOf(std::string_view folder) {
    if (!known_) return rootIdentity_;
    const auto point = pointOf(folder);
    return point ? identityAt(*point) : rootIdentity_;
}

const std::string& RootMounts::identityAt(std::size_t point) {
    const std::string& path = innerPoints_[point];
    if (auto cached = cache_.find(path); cached != cache_.end()) return cached->second;
    // A mount point that is gone (or hidden under another mount) is on the
    // mount of the folder above it.
    const auto id = table_.mountOf(path);
    std::string identity = id ? identityOfMount(*id) : identityOf(parentFolder(path));
    return cache_.emplace(path, std::move(identity)).first->second;
}

} // namespace tarnwell
