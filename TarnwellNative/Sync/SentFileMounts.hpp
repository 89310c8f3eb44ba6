#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "State/LocalDatabase.hpp"
#include "Sync/MountWatch.hpp"
#include "Sync/RootMounts.hpp"
#include "Sync/SeenMounts.hpp"

namespace tarnwell {

// The mounts of the files the retry drain sends, remembered before their
// rows are written, as a pass remembers the files it found. The mounts,
// each folder's place among them and what it remembers are read once per
// drain, and again only when something is mounted or unmounted; nothing is
// remembered for a folder that remembers nothing yet, so that its files are
// judged as files synced before. A file's mount is trusted only when the
// mounts it was looked up in were still the current ones once the file was
// found there: a volume mounted meanwhile shows its files where the mounts
// read before still place the bare folder below it.
class SentFileMounts {
public:
    explicit SentFileMounts(LocalDatabase& database) : database_(database) {}

    // Called after each file's mount was looked up, before the file is
    // looked for there (tests change the mounts then).
    std::function<void()> afterLookup;

    // Before anything is sent: the files the drain may record, each with the
    // folder it would be recorded under. The mount of each one that is there
    // is remembered where it is not yet, in one write per folder, so that
    // recording them later writes nothing more. Throws database failures.
    void prepare(const std::vector<std::pair<std::string, std::string>>& folderAndFile);
    // Before a sent file's row is written: its mount, looked up anew when
    // the mounts changed since. False when the file is not there once its
    // mount was looked up (its volume may have gone): where it was is not
    // known, and no row may say it is. Throws database failures.
    bool remember(const std::string& folder, const std::string& file);

private:
    struct Folder {
        std::optional<SeenMounts> seen; // none: nothing remembered yet
        std::optional<RootMounts> mounts;
    };
    Folder& folder(const std::string& root);
    // Reads the mounts again, and places each folder among them anew, when
    // something was mounted or unmounted since they were read; true when it
    // did.
    bool refresh();
    // The mount a file is on now, or none when it can't be told; empty
    // when the file is not there once its mount was looked up.
    std::optional<std::string> mountOfFile(Folder& folder, const std::string& root, const std::string& file);

    LocalDatabase& database_;
    MountWatch watch_;
    std::unordered_map<std::string, Folder> folders_;
};

} // namespace tarnwell
