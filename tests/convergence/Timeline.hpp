// What one run of a schedule recorded, on the steady clock that the agent's
// log lines carry too: the runner fills it, the checker judges it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "BackendEmulator.hpp"
#include "convergence/Convergence.hpp"

namespace tarnwell::testing::convergence {

using Nanos = std::int64_t;

inline Nanos steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LogLine {
    Nanos at = 0;
    int process = 0;
    std::string thread;  // the agent's tag of the thread that logged it
    std::string text;
};

struct RequestRecord {
    Nanos at = 0;
    std::uint64_t serial = 0;  // the same for both records of one request
    int process = 0;       // the agent process alive when it arrived
    bool applied = false;  // the backend's handling of it (else its arrival)
    std::string method, path, query;
    std::string body;          // a storage upload's is left out
    std::size_t bodyHash = 0;  // of any body
    bool faulted = false;  // its answer changed by a fault
    bool delayed = false;  // held back by a fault
    bool handled = true;
    bool dropped = false;  // dropped on arrival, for a kill
    int status = 0;
};

// One file (a path below the tree) touched by one step: made, changed or gone.
struct FileChange {
    Nanos from = 0, to = 0;
    std::string path;
    bool exists = false;  // after the step
};

// A start, a stop, a kill, a process's end...
struct Control {
    Nanos at = 0;
    int process = 0;
    std::string what;
};

struct WriterSpan {
    std::string path;
    Nanos from = 0, to = 0;
};

struct Timeline {
    std::filesystem::path tree;  // every step's path lies below it
    std::string userID;
    std::string bucket;
    std::vector<Nanos> stepTimes;  // when each step began
    std::vector<LogLine> lines;
    std::vector<RequestRecord> requests;
    std::vector<FileChange> changes;
    std::vector<Control> controls;
    std::vector<WriterSpan> writers;
    std::set<std::string> everSeen;      // every file that ever was, relative
    std::set<std::string> rootsEver;     // every watched folder, relative
    std::set<std::string> timesPutBack;  // files rewritten at their size with their times put back
    std::vector<std::string> finalRoots; // relative
    std::filesystem::path queueFile;

    std::string absolute(const std::string& relative) const { return (tree / relative).string(); }
    // The step under way at that time.
    std::size_t stepAt(Nanos at) const;
};

// After every process end: the database passes integrity_check and the
// retry queue decodes.
std::vector<Violation> checkStateFiles(const std::filesystem::path& stateFolder);
// After the last run: everything else, into the outcome.
void checkRun(const Timeline& timeline, const BackendEmulator& backend, const Settings& settings, Outcome& outcome);

} // namespace tarnwell::testing::convergence
