#include "Sync/FileStamps.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Sync/SyncCoordinator.hpp"

namespace tarnwell {

namespace {

// Files taken at a time by a thread: enough that the folders opened at the
// runs' edges cost nothing worth counting, few enough that the threads end
// together.
constexpr std::size_t kRun = 1024;

// Reads stamps through the folder last opened, so that a path is not looked
// up component by component again for every file.
class FolderStamps {
public:
    FolderStamps() = default;
    FolderStamps(const FolderStamps&) = delete;
    FolderStamps& operator=(const FolderStamps&) = delete;
    ~FolderStamps() { closeFolder(); }

    // 0, or the errno of the failed read.
    int read(const std::string& file, FileStamp& stamp) {
        struct stat info {};
        const auto slash = file.rfind('/');
        int result = -1;
        if (slash == std::string::npos) {
            result = ::stat(file.c_str(), &info);
        } else {
            const std::string_view folder(file.data(), slash == 0 ? 1 : slash);
            if (folderFD_ < 0 || folder != folder_) {
                closeFolder();
                folder_ = folder;
                folderFD_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            result = folderFD_ >= 0 ? ::fstatat(folderFD_, file.c_str() + slash + 1, &info, 0)
                                    : ::stat(file.c_str(), &info);
        }
        if (result != 0) return errno;
        stamp.size = static_cast<std::int64_t>(info.st_size);
        stamp.mtimeMilliseconds = static_cast<double>(info.st_mtim.tv_sec) * 1000.0 +
                                  static_cast<double>(info.st_mtim.tv_nsec) / 1'000'000.0;
        return 0;
    }

private:
    void closeFolder() {
        if (folderFD_ >= 0) ::close(folderFD_);
        folderFD_ = -1;
    }

    int folderFD_ = -1;
    std::string folder_;
};

} // namespace

void readFileStamps(const std::vector<std::string>& files, std::vector<FileStamp>& stamps, std::vector<int>& errors,
                    unsigned threads, const std::function<bool()>& keepGoing) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
        FolderStamps reader;
        for (;;) {
            const std::size_t begin = next.fetch_add(kRun, std::memory_order_relaxed);
            if (begin >= files.size() || stopped.load(std::memory_order_relaxed)) return;
            if (keepGoing && !keepGoing()) {
                stopped = true;
                return;
            }
            const std::size_t end = std::min(files.size(), begin + kRun);
            for (std::size_t i = begin; i < end; ++i) errors[i] = reader.read(files[i], stamps[i]);
        }
    };
    const std::size_t runs = (files.size() + kRun - 1) / kRun;
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), runs) - (runs > 0 ? 1 : 0);
    std::vector<std::jthread> started;
    started.reserve(helpers);
    try {
        for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one do the rest.
    }
    work();
}

} // namespace tarnwell
