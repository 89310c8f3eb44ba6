#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sync/MountTable.hpp"

namespace tarnwell {

// The current mount of the folders of one watched root: the root's own, or
// for a folder at or below a mount point inside the root, what is mounted
// at the deepest such point (looked up once per point).
class RootMounts {
public:
    RootMounts(std::string root, MountTable table);

    // False when the mounts can't be told (no mount table to read).
    bool known() const { return known_; }
    // The identity of the mount a folder at or below the root is on; a
    // missing folder is on the mount of the nearest folder above it.
    const std::string& identityOf(std::string_view folder);
    const std::string& rootIdentity() const { return rootIdentity_; }
    // True when no mount lies below the root.
    bool single() const { return innerPoints_.empty(); }
    // True when a folder is on a volume mounted at or below the root (which
    // may be away while the root is there), not on one mounted above it.
    bool onVolumeWithin(std::string_view folder) const { return rootIsMountPoint_ || pointOf(folder).has_value(); }
    const std::string& signature() const { return signature_; }

    // The mount points below the root, as paths below the root's own path,
    // each before the points below it.
    const std::vector<std::string>& innerPoints() const { return innerPoints_; }
    // The deepest of them at or above a folder, if any.
    std::optional<std::size_t> pointOf(std::string_view folder) const;
    // What is mounted at one of them now.
    const std::string& identityAt(std::size_t point);

private:
    const std::string& identityOfMount(std::uint64_t id);

    std::string root_;
    MountTable table_;
    bool known_ = false;
    bool rootIsMountPoint_ = false;
    std::string rootIdentity_;
    std::string signature_;
    // The mount points below the root, as paths below the root's own path.
    std::vector<std::string> innerPoints_;
    std::unordered_map<std::uint64_t, std::string> identities_;
    std::unordered_map<std::string, std::string> cache_; // by mount point
};

} // namespace tarnwell
