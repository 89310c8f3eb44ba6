#pragma once

#include "Sync/MountTable.hpp"

namespace tarnwell {

// The mounts of this process, read again only when something was mounted
// or unmounted since they were last read (the kernel flags an open
// /proc/self/mountinfo then), so that many lookups cost one read.
class MountWatch {
public:
    MountWatch();
    ~MountWatch();
    MountWatch(const MountWatch&) = delete;
    MountWatch& operator=(const MountWatch&) = delete;

    // The mounts as last read.
    const MountTable& table() const { return table_; }
    // Reads the mounts again when they may have changed since they were
    // last read (always, when no change can be told); true when it did.
    bool refresh();

private:
    void read();

    int fd_ = -1;
    MountTable table_;
};

} // namespace tarnwell
