#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

// What the files of one watched root were on when they were last seen: an
// identity per folder where it differs from the folder above (so a mount
// boundary and the folders between boundaries cost one entry), and per file
// where it differs from its folder's. An empty identity means "not known":
// files synced before this memory existed, and not seen since. For a folder
// of such files that was there when they were not, it also keeps the mount
// the folder was seen on. Kept as compact JSON.
class SeenMounts {
public:
    static SeenMounts fromJSON(const std::string& text);
    std::string toJSON() const;

    bool empty() const { return folders_.empty() && files_.empty() && held_.empty(); }
    // Whether some file is remembered apart from its folder.
    bool hasFiles() const { return !files_.empty(); }
    // Empty when nothing is known; valid while this memory is.
    std::string_view ofFolder(std::string_view folder) const;
    std::string_view ofFile(std::string_view file, std::string_view folder) const;
    // The mount a folder of files whose mount is not known was last seen
    // on, there but without them; empty when it was not seen so.
    std::string_view heldFolder(std::string_view folder) const;
    void holdFolder(std::string folder, std::string identity);
    // One file on a mount of its own, whatever its folder is on.
    void rememberFile(std::string file, std::string identity);

    // One file and the identity it was last seen on (empty: not known).
    struct Item {
        std::string_view file;
        std::string_view folder;
        std::string_view identity;
    };
    // The memory of these files, all at or below root; `previous` breaks
    // ties of a folder whose files were seen on more than one mount.
    static SeenMounts build(const std::vector<Item>& items, const SeenMounts& previous, std::string_view root);
    // All files of the root on one mount.
    static SeenMounts single(const std::string& root, const std::string& identity);
    // The files at or below the root on the root's mount (none: not known),
    // the others on what is mounted at the deepest of `points` above them
    // (paths and identities, each point before the points below it).
    static SeenMounts boundaries(const std::string& root, const std::string* rootIdentity,
                                 const std::vector<std::pair<std::string, std::string>>& points);

    bool operator==(const SeenMounts&) const = default;

private:
    std::map<std::string, std::string, std::less<>> folders_;
    std::map<std::string, std::string, std::less<>> files_;
    std::map<std::string, std::string, std::less<>> held_;
};

namespace mount_detail {

// Before a watched folder's path: the preference key its memory is kept under.
inline constexpr const char* kSeenMountsKey = "mounts_seen:";

} // namespace mount_detail

} // namespace tarnwell
