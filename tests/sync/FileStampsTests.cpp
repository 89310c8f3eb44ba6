// The stamps of a pass's files, read by several threads at once.
#include "Sync/FileStamps.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Sync/SyncCoordinator.hpp"
#include "support/TempDir.hpp"

namespace tarnwell {
namespace {

using testing::TempDir;

TEST(FileStamps, EveryThreadCountGivesEachFileItsOwnStampOrItsError) {
    TempDir dir;
    // Sizes that differ from file to file, over folders whose runs straddle
    // the threads' runs, with a file gone and one whose folder is a file.
    std::vector<std::string> files;
    // Folder index i / 700 gives eight folders f0 to f7 of 700 files each, and i % 97 gives sizes
    // from 0 to 96 bytes, so neighbouring stamps differ.
    for (int i = 0; i < 5000; ++i) {
        files.push_back(dir.write("f" + std::to_string(i / 700) + "/d" + std::to_string(i), std::string(i % 97, 'x')));
    }
    // f3 exists but holds no "gone", so this path fails with ENOENT.
    files.push_back((dir / "f3/gone").string());
    // 2801 / 700 is 4, so f4/d2801 is a regular file and a path below it fails with ENOTDIR.
    files.push_back((dir / "f4/d2801/under-a-file").string());
    std::sort(files.begin(), files.end());
    std::vector<FileStamp> expected(files.size());
    std::vector<int> expectedErrors(files.size(), 0);
    // The expected values come from stat itself, in the same sorted order in which readFileStamps
    // fills its slots.
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat info {};
        if (::stat(files[i].c_str(), &info) != 0) {
            expectedErrors[i] = errno;
            continue;
        }
        expected[i].size = info.st_size;
        // Seconds and nanoseconds become milliseconds: 12 s and 500000000 ns give 12500.0.
        expected[i].mtimeMilliseconds = static_cast<double>(info.st_mtim.tv_sec) * 1000.0 +
                                        static_cast<double>(info.st_mtim.tv_nsec) / 1'000'000.0;
    }
    EXPECT_EQ(std::count(expectedErrors.begin(), expectedErrors.end(), ENOENT), 1);
    EXPECT_EQ(std::count(expectedErrors.begin(), expectedErrors.end(), ENOTDIR), 1);

    for (unsigned threads : {0u, 1u, 3u, 8u}) {
        // Slots start at -7, so a slot that is never written does not match.
        std::vector<FileStamp> stamps(files.size(), FileStamp{-7, -7});
        std::vector<int> errors(files.size(), -7);
        readFileStamps(files, stamps, errors, threads);
        EXPECT_EQ(errors, expectedErrors) << threads << " threads";
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (expectedErrors[i] != 0) continue;
            ASSERT_EQ(stamps[i].size, expected[i].size) << files[i] << ", " << threads << " threads";
            ASSERT_EQ(stamps[i].mtimeMilliseconds, expected[i].mtimeMilliseconds) << files[i];
        }
    }
    // Empty input with several threads must return without touching anything.
    std::vector<FileStamp> none;
    std::vector<int> noErrors;
    readFileStamps({}, none, noErrors, 4);
}

TEST(FileStamps, ReadingEndsOnceToldToStop) {
    TempDir dir;
    std::vector<std::string> files;
    // Every path is missing, so each file that is read leaves ENOENT, and each file that is not
    // read keeps 0.
    for (int i = 0; i < 20000; ++i) files.push_back((dir / ("missing-" + std::to_string(i))).string());
    std::vector<FileStamp> stamps(files.size());
    std::vector<int> errors(files.size(), 0);
    std::atomic<int> asked{0};
    // The counter is atomic because the worker threads ask at the same time; only the first three
    // asks get yes.
    readFileStamps(files, stamps, errors, 4, [&] { return ++asked <= 3; });
    const auto read = std::count(errors.begin(), errors.end(), ENOENT);
    EXPECT_EQ(read, 3 * 1024); // a run for each yes
}

} // namespace
} // namespace tarnwell
