/*
 * Keeps /proc/self/mountinfo open and reads it again only once the kernel flags a mount change on
 * it. When the file can't be opened, every refresh reads the mounts anew.
 */
#include "Sync/MountWatch.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarnwell {

MountWatch::MountWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) { read(); }

MountWatch::~MountWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void MountWatch::read() {
    // Seeking back to the start lets the open file be read again in full; if the seek fails, the
    // table is read through a fresh open.
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        table_ = MountTable::current();
        return;
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    table_ = MountTable::parse(text);
}

bool MountWatch::refresh() {
    if (fd_ >= 0) {
        // The kernel raises the flag once per change, and this look takes
        // it down again.
        pollfd watched{fd_, POLLPRI, 0};
        const int ready = ::poll(&watched, 1, 0);
        // A zero timeout means only a flag already raised counts.
        if (ready == 0 || (ready == 1 && (watched.revents & (POLLPRI | POLLERR)) == 0)) return false;
    }
    read();
    return true;
}

} // namespace tarnwell
