// Which mount each folder is on. A mount is named by where it is mounted and
// by what is mounted there (the type, the source and the folder of its file
// system), so that the same volume mounted again, or after a restart, is
// known again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace tarnwell {

// One mount as /proc/self/mountinfo lists it (escapes undone).
struct MountEntry {
    std::uint64_t id = 0;
    std::uint64_t parentID = 0;
    dev_t device = 0;
    std::string fsRoot;     // the folder of its file system that is mounted
    std::string mountPoint; // where, as this process sees it
    std::string fsType;
    std::string source;
};

class MountTable {
public:
    // The mounts of this process now; empty when they can't be read.
    static MountTable current();
    static MountTable parse(std::string_view text);

    bool empty() const { return entries_.empty(); }
    const std::vector<MountEntry>& entries() const { return entries_; }
    const MountEntry* find(std::uint64_t id) const;

    // The mount the folder at path is on, or none when the path can't be
    // looked up.
    std::optional<std::uint64_t> mountOf(const std::string& path) const;

    // Text that names the mounts at or below a folder (a path without links)
    // and the mount the folder itself is on: it changes when anything is
    // mounted or unmounted there.
    std::string signature(const std::string& folder, const std::string& realFolder) const;

private:
    std::vector<MountEntry> entries_;
    std::unordered_map<std::uint64_t, std::size_t> byID_;
};

// Stable text naming a mount: mount point, type, source and mounted folder.
std::string mountIdentity(const MountEntry& entry);
// The mount point an identity names.
std::string_view mountPointOf(std::string_view identity);

} // namespace tarnwell
