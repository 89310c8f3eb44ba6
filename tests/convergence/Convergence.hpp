// The randomized convergence test: a seeded schedule of file changes,
// folder-list changes, starts, stops, quits, kills and backend faults, run
// against the real coordinator in a child process (tarnwell-convergence-agent)
// and the loopback backend, then checked: once a last start without faults
// has finished, the hosted side equals the disk.
//
// generate() makes a schedule from a seed, run() carries it out and checks
// it, shrink() drops steps from a failing schedule while it still fails. A
// schedule is text, one step a line, so that a shrunk one can be pasted into
// a test and replayed with run(parse(...)).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnwell::testing::convergence {

// One step: a verb and its words (paths are relative to the sandbox's tree).
//   write P SIZE TOKEN | append P SIZE TOKEN | shrink P SIZE | truncate P
//   same P TOKEN (same size, new bytes) | samekeep P TOKEN (and the times put back)
//   touch P | atomic P SIZE TOKEN (written beside, renamed over) | mv FROM TO
//   rm P (a file or a whole folder) | mkdir P | tree P DEPTH TOKEN
//   writer P MS (appends to P every few ms, for MS)
//   start MODE ROOT... | switch MODE ROOT... | restart | stop | quit | kill
//   killon line PREFIX NTH | killon arrived|applied METHOD PATH NTH
//   fault KIND METHOD PATH COUNT | worker off|done | wait MS | settle MS
struct Step {
    std::string verb;
    std::vector<std::string> words;
    friend bool operator==(const Step&, const Step&) = default;
};
using Schedule = std::vector<Step>;

Schedule generate(std::uint64_t seed);
// One step a line; bytes outside printable ASCII, blanks and "\" as \xNN.
std::string toText(const Schedule& schedule);
Schedule parse(const std::string& text);

struct Settings {
    std::string agent;  // the agent program
    std::chrono::milliseconds rescanDelay{150};
    std::chrono::milliseconds eventLatency{50};
    std::chrono::milliseconds uploadPause{3};
    std::chrono::milliseconds folderCheck{100};
    // Scaled down from 30 s as the rescan delay is from 2 s.
    std::chrono::milliseconds maxRescanWait{2250};
    std::chrono::milliseconds failedUploadRescan{2250};
    // Whether other changes in a writer's folder must reach the backend
    // within maxRescanWait (and a little more) while the writer runs.
    bool writerBound = false;

    // From the environment: TARNWELL_CONVERGENCE_AGENT (else the built
    // program), TARNWELL_CONVERGENCE_WRITER_BOUND=1.
    static Settings fromEnvironment();
};

struct Violation {
    std::string kind;    // the class, e.g. "false-withdrawal"
    std::string detail;  // what differs, file by file
    // The step under way when it was seen; the schedule's size when it was
    // seen at the end.
    std::size_t step = 0;
};

struct Outcome {
    std::size_t steps = 0;
    int processEnds = 0;
    int kills = 0;
    int faults = 0;  // requests a fault changed
    std::size_t requests = 0;
    std::vector<Violation> violations;
    std::map<std::string, int> accepted;       // what the design accepts, by class
    // By cause: a change of the file, a fault, a cut (the process ended), a
    // stop and a start in one process, none.
    std::map<std::string, int> secondUploads;
    std::vector<std::string> notes;            // the second uploads without a cause, say

    std::set<std::string> kinds() const;
    // One line of name=value words with the figures above, for scripts.
    std::string statsLine(std::uint64_t seed) const;
    // The violations, one block each.
    std::string report() const;
};

Outcome run(const Schedule& schedule, const Settings& settings);

// Drops steps while the schedule still shows a violation of `kind` (or, for
// "second-upload:CAUSE", a second upload of that cause), for at most
// `budget`; each candidate is run up to `attempts` times.
Schedule shrink(const Schedule& schedule, const Settings& settings, const std::string& kind,
                std::chrono::seconds budget, int attempts = 2);

} // namespace tarnwell::testing::convergence
