/*
 * Parses /proc/self/mountinfo into MountEntry records indexed by mount id, and tells which mount a
 * path is on: from the kernel's mount id via statx, or from the deepest mount point of the path's
 * device. signature turns the mounts at and below a folder into text that changes with any mount
 * or unmount there. mountIdentity names a mount in a way that survives a remount, naming block
 * devices by file system UUID.
 */
#include "Sync/MountTable.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "Sync/MountPaths.hpp"

namespace tarnwell {

using mount_detail::isAtOrBelow;
using mount_detail::isStrictlyBelow;
using mount_detail::realPath;

namespace {

// Undoes the octal escapes (\040 for a space and the like) of a mountinfo field.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // Three octal digits make one byte, so "\040" gives 4*8 = 32, a space; a backslash not
            // followed by three octal digits is copied as it is.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        // Runs of spaces give no empty fields, and a line with no space is a single field.
        const std::size_t end = std::min(line.find(' ', start), line.size());
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    for (char c : text) {
        // Only the leading digits are read; text that starts with no digit gives 0.
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

} // namespace

MountTable MountTable::current() {
    std::ifstream in("/proc/self/mountinfo");
    // An unreadable file gives an empty table, which callers can tell by empty().
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(text);
}

MountTable MountTable::parse(std::string_view text) {
    MountTable table;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string_view> fields = splitFields(text.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Lines without the "-" separator, without a type and source after it, or too short to
        // hold the fields read here are skipped.
        if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 3) continue;
        MountEntry entry;
        entry.id = number(fields[0]);
        entry.parentID = number(fields[1]);
        const auto colon = fields[2].find(':');
        if (colon != std::string_view::npos) {
            entry.device = ::makedev(static_cast<unsigned>(number(fields[2].substr(0, colon))),
                                     static_cast<unsigned>(number(fields[2].substr(colon + 1))));
        }
        entry.fsRoot = unescaped(fields[3]);
        entry.mountPoint = unescaped(fields[4]);
        entry.fsType = unescaped(*(dash + 1));
        entry.source = unescaped(*(dash + 2));
        // emplace keeps the first index when an id repeats, so find returns the earliest entry
        // with that id.
        table.byID_.emplace(entry.id, table.entries_.size());
        table.entries_.push_back(std::move(entry));
    }
    return table;
}

const MountEntry* MountTable::find(std::uint64_t id) const {
    const auto found = byID_.find(id);
    return found == byID_.end() ? nullptr : &entries_[found->second];
}

std::optional<std::uint64_t> MountTable::mountOf(const std::string& path) const {
    struct statx info {};
    // AT_NO_AUTOMOUNT keeps the lookup from mounting anything itself; a path that can't be looked
    // up gives no mount.
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) {
        return std::nullopt;
    }
    if (info.stx_mask & STATX_MNT_ID) return info.stx_mnt_id;
    // Kernels before 5.8: the topmost mount of the folder's device whose
    // mount point lies deepest above it.
    const dev_t device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    // Mount points are compared with the path after its links are resolved.
    const std::string real = realPath(path);
    const MountEntry* best = nullptr;
    for (const auto& entry : entries_) {
        if (entry.device != device || !isAtOrBelow(real, entry.mountPoint)) continue;
        // With ">=", a later entry whose point is just as deep wins, so of two mounts at the same
        // point the one listed later is taken.
        if (!best || entry.mountPoint.size() >= best->mountPoint.size()) best = &entry;
    }
    if (!best) return std::nullopt;
    return best->id;
}

std::string MountTable::signature(const std::string& folder, const std::string& realFolder) const {
    // A folder whose mount can't be found counts as 0. The ids of every mount strictly below it
    // follow in table order, e.g. "12 40 41".
    std::string text = std::to_string(mountOf(folder).value_or(0));
    for (const auto& entry : entries_) {
        if (!isStrictlyBelow(entry.mountPoint, realFolder)) continue;
        text += ' ';
        text += std::to_string(entry.id);
    }
    return text;
}

namespace {

// A block device by the id of the file system on it, which stays when the
// device's name changes from one plugging or boot to the next.
std::string stableSource(const std::string& source) {
    // Only sources under /dev/ are looked up; any other source is kept as it is.
    if (source.rfind("/dev/", 0) != 0) return source;
    std::error_code error;
    const auto device = std::filesystem::canonical(source, error);
    if (error) return source;
    for (const auto& link : std::filesystem::directory_iterator("/dev/disk/by-uuid", error)) {
        std::error_code ignored;
        // A link that fails to resolve is skipped. With no match, or when the folder can't be
        // read, the source stays as given.
        if (std::filesystem::canonical(link.path(), ignored) == device && !ignored) {
            return "UUID=" + link.path().filename().string();
        }
    }
    return source;
}

} // namespace

std::string mountIdentity(const MountEntry& entry) {
    return entry.mountPoint + '\t' + entry.fsType + '\t' + stableSource(entry.source) + '\t' + entry.fsRoot;
}

std::string_view mountPointOf(std::string_view identity) {
    // Text that holds no tab is returned whole.
    return identity.substr(0, identity.find('\t'));
}

} // namespace tarnwell
