// The stored rows one pass over a watched folder deals with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "State/LocalDatabase.hpp"
#include "State/SharedModels.hpp"

namespace tarnwell {

// The rows are kept lean: those recorded under the folder itself (nearly all
// of them) as their stamps, what an unchanged file is told by; the full row
// of a file that changed or is gone is looked up by its path when it is
// needed. The few others follow them, kept whole since their folder counts:
// rows recorded under another folder that owned their files before, then
// the queued files not found, which stand as rows of their own.
class PassRows {
public:
    // What a pass tells of a row's storage key (StoredStamp::keyClass).
    static constexpr std::uint8_t kNoAccountsKey = 0; // no key, or one that names no account
    static constexpr std::uint8_t kOwnKey = 1;        // a key of the signed-in account
    static constexpr std::uint8_t kOtherAccountsKey = 2;

    explicit PassRows(std::string root) : root_(std::move(root)) {}

    std::size_t size() const { return stamps_.size(); }
    const StoredStamp& stamp(std::size_t row) const { return stamps_[row]; }
    const std::string& path(std::size_t row) const { return stamps_[row].path; }
    // The folder the row is recorded under.
    const std::string& rootPath(std::size_t row) const {
        const FileStateRow* kept = whole(row);
        return kept ? kept->rootPath : root_;
    }
    // The row itself, for one kept whole; nullptr for a row of the folder's.
    const FileStateRow* whole(std::size_t row) const {
        const std::size_t own = stamps_.size() - whole_.size();
        return row < own ? nullptr : &whole_[row - own];
    }
    // True for a queued file that stands as a row: no stored row is its.
    bool isQueuedFile(std::size_t row) const { return row >= stored_; }

    // The folder's own rows; before any other.
    void setOwn(std::vector<StoredStamp> stamps) {
        stamps_ = std::move(stamps);
        stored_ = stamps_.size();
    }
    // A row recorded under another folder, with its stamp.
    void addStored(FileStateRow row, StoredStamp stamp) {
        add(std::move(row), std::move(stamp));
        stored_ = stamps_.size();
    }
    // A queued file not found, after every stored row. No file is matched
    // with it: its stamp holds its path alone.
    void addQueuedFile(FileStateRow row) {
        StoredStamp stamp;
        stamp.path = row.path;
        add(std::move(row), std::move(stamp));
    }

private:
    void add(FileStateRow row, StoredStamp stamp) {
        whole_.push_back(std::move(row));
        stamps_.push_back(std::move(stamp));
    }

    std::string root_;
    std::vector<StoredStamp> stamps_;
    std::vector<FileStateRow> whole_; // those of stamps_ from size() - whole_.size() on
    std::size_t stored_ = 0;          // rows of stamps_ that are stored rows
};

} // namespace tarnwell
