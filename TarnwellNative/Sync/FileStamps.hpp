// The sizes and modification times of the files a pass over a watched folder
// found, read by several threads at once: a pass of an unchanged folder
// spends most of its time asking for them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarnwell {

struct FileStamp;

// Reads the stamp of each file in `files` (paths in sorted order, so that the
// files of a folder come together) into stamps[i], with errors[i] 0, or the
// errno of a read that failed. Both lists must be as long as `files`. The
// list is read in runs of consecutive files by up to `threads` threads, the
// calling one among them, each opening a folder once for its run of files in
// it; every thread has ended when the function returns. `keepGoing` (when
// given) is asked before each run, from any of the threads, so it must be
// safe to call from several at once: once it says no, the reading ends, and
// the stamps not read yet are left as they were.
void readFileStamps(const std::vector<std::string>& files, std::vector<FileStamp>& stamps, std::vector<int>& errors,
                    unsigned threads, const std::function<bool()>& keepGoing = {});

} // namespace tarnwell
