// Which mount each folder is on, and what a watched folder's files were last
// seen on.
//
// A folder that shows no files tells nothing about the files it held when
// the volume they are on is away (the bare mount-point folder shows) or when
// another file system or folder is mounted over it: deletes are trusted only
// where a folder is on the mount its files were last seen on. Where that is
// not known (files synced before it was remembered), a folder that shows
// none of those files is not taken as emptied either, until something tells
// where they were: some of them show again on a volume that came back, or
// the folder, seen there before, is gone from the mount it was seen on. A
// file once judged gone stays so: where it was is remembered from then on,
// so a delete that failed or was cut short is tried again. A mount is named by
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "State/LocalDatabase.hpp"
#include "Sync/MountTable.hpp"
#include "Sync/PassRows.hpp"
#include "Sync/RootMounts.hpp"
#include "Sync/SeenMounts.hpp"

namespace tarnwell {

// The delete guard of one pass over a watched root: reads the mounts and
// what the root's files were last seen on, tells which rows must stay, and
// remembers what this pass saw (in the preferences, under a key per root).
//
// What is remembered of a file's mount is written before its row: a pass
// first remembers the mount of every file it found (rememberFound), then
// writes rows, then judges the rows whose files it did not find by what was
// remembered before it began, and remembers the outcome (save). A pass cut
// short at any point leaves no row whose mount is not remembered.
class MountGuard {
public:
    // The root's stored rows (of which it reads each one's path and the
    // folder it is recorded under) and, for each, whether this pass found its
    // file; `table`, the mounts as they were when the walk began. A row
    // recorded under another watched folder (one that owned its file before)
    // is judged by what that folder remembered of it. `others` are files of
    // the root's that another pass judges (they lie in a watched folder
    // inside it): what is remembered of them is kept as it is.
    MountGuard(const std::string& root, LocalDatabase& database, const PassRows& rows,
               const std::vector<bool>& rowSeen, std::vector<std::string> others, MountTable table);

    // Text that changes when anything is mounted or unmounted at or below
    // the root, or over it.
    static std::string signatureNow(const std::string& root);
    static std::string signatureOf(const MountTable& table, const std::string& root);
    const std::string& signature() const { return mounts_.signature(); }

    // Before the pass writes any row: remembers every file found (sorted
    // paths) as on its folder's mount, keeping what is remembered of the
    // rows not found. Writes only when that changes what is remembered.
    // False, writing nothing, when the mounts are no longer those the walk
    // began with (`walkSignature`): the files found are not what the folder
    // holds now. Throws database failures.
    bool rememberFound(const std::vector<std::string>& files, const std::string& walkSignature);
    // Reads the mounts anew, for judging the rows once the files are done.
    void readMountsAgain();

    // True when the file of a row that this pass did not find may well still
    // exist: its folder is not on the mount that file was last seen on, or,
    // with no such memory, nothing shows where the file was. A row it
    // judges gone is remembered as on its folder's mount, so that it is
    // judged gone again when its delete fails.
    bool keeps(std::size_t row);

    // A folder whose rows stay, as found by keeps(): the topmost one of the
    // change, the line that tells why, and text that is the same as long as
    // the change is.
    struct Change {
        std::string folder;
        std::string line;
        std::string key;
    };
    const std::vector<Change>& changes() const { return changes_; }

    // Remembers the mount of every file found (`files`) and keeps what was
    // remembered for the rows that stay (neither found nor deleted).
    void save(const std::vector<std::string>& files, const std::vector<bool>& rowDeleted);

private:
    // What to remember once the files found are known, and the rows for
    // which `stays` holds keep what is remembered of them.
    template <typename Stays>
    SeenMounts nextMemory(const std::vector<std::string>& files, const Stays& stays);
    void write(const SeenMounts& next);
    bool keepsUnremembered(std::size_t row);
    void noteChange(const std::string& folder, std::string line, std::string key);
    bool isFolder(const std::string& path);
    const std::unordered_set<std::string>& foldersShowingUnremembered();
    const std::unordered_set<std::string>& volumesBack();
    // What is remembered of a row's file, with what this pass judged.
    std::string_view memoryOf(std::size_t row) const;

    std::string root_;
    LocalDatabase& database_;
    const PassRows& rows_;
    const std::vector<bool>& rowSeen_;
    const std::vector<std::string> others_;
    std::string key_;
    RootMounts mounts_;
    SeenMounts seen_;
    // Whether any memory was kept for the root before this pass.
    bool remembered_ = false;
    // What is remembered on disk now, when anything is.
    std::optional<SeenMounts> stored_;
    // Rows recorded under another folder, with what it remembered of them.
    std::unordered_map<std::size_t, std::string> handedOver_;
    std::vector<Change> changes_;
    std::unordered_map<std::string, bool> isFolder_;
    std::optional<std::unordered_set<std::string>> showingUnremembered_;
    std::optional<std::unordered_set<std::string>> volumesBack_;
    // Rows without memory judged gone by this pass, with their folder's mount.
    std::unordered_map<std::size_t, std::string> judgedGone_;
};

} // namespace tarnwell
