// The randomized convergence test: a fixed list of seeds, each a test of its
// own; and, for scripts/convergence.sh and for replaying a finding, one seed
// or one schedule named in the environment:
//   TARNWELL_CONVERGENCE_SEED=N [TARNWELL_CONVERGENCE_SHRINK=SECONDS]
//       --gtest_filter=ConvergenceSoak.seedFromEnvironment
//   TARNWELL_CONVERGENCE_SCHEDULE=FILE --gtest_filter=ConvergenceSoak.scheduleFromEnvironment
// TARNWELL_CONVERGENCE_WRITER_BOUND=1 adds the check that a folder with a
// file being written all the time is still kept in step.
#include "convergence/Convergence.hpp"

#include <cstdlib>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace tarnwell::testing::convergence {
namespace {

// The seeds run by every test run. Under a sanitizer each seed takes
// several times as long, so half of them are run.
std::vector<std::uint64_t> fixedSeeds() {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) seeds.push_back(seed);
#ifdef TARNWELL_CONVERGENCE_SANITIZED
    seeds.resize(seeds.size() / 2);
#endif
    return seeds;
}

// Runs the schedule; on a violation, says what differs and how to replay it.
// With TARNWELL_CONVERGENCE_SHRINK=SECONDS, shrinks it for each kind of
// violation found, or for TARNWELL_CONVERGENCE_SHRINK_KIND alone (which may
// also name a cause of second uploads: "second-upload:stop").
void expectConvergence(const Schedule& schedule, std::uint64_t seed, const std::string& origin) {
    const Settings settings = Settings::fromEnvironment();
    const Outcome outcome = run(schedule, settings);
    std::cout << "convergence-stats " << outcome.statsLine(seed) << std::endl;
    for (const auto& note : outcome.notes) std::cout << "note: " << note << "\n";
    EXPECT_TRUE(outcome.violations.empty())
        << origin << ": " << outcome.violations.size() << " violation(s)\n"
        << outcome.report() << "schedule (" << schedule.size() << " steps):\n"
        << toText(schedule) << "shrink it with: TARNWELL_CONVERGENCE_SEED=" << seed
        << " TARNWELL_CONVERGENCE_SHRINK=600 tarnwell_convergence_tests"
        << " --gtest_filter=ConvergenceSoak.seedFromEnvironment";
    const char* budget = std::getenv("TARNWELL_CONVERGENCE_SHRINK");
    const char* only = std::getenv("TARNWELL_CONVERGENCE_SHRINK_KIND");
    if (!budget) return;
    for (const auto& kind : only ? std::set<std::string>{only} : outcome.kinds()) {
        const Schedule shrunk = shrink(schedule, settings, kind, std::chrono::seconds(std::atoll(budget)));
        std::cout << "convergence-shrunk " << kind << " seed " << seed << " from " << schedule.size() << " to "
                  << shrunk.size() << " steps:\n"
                  << toText(shrunk) << "convergence-shrunk-end" << std::endl;
    }
}

class ConvergenceSeed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ConvergenceSeed, theHostedSideEndsEqualToTheDisk) {
    expectConvergence(generate(GetParam()), GetParam(), "seed " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Fixed, ConvergenceSeed, ::testing::ValuesIn(fixedSeeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

TEST(ConvergenceSoak, seedFromEnvironment) {
    const char* seed = std::getenv("TARNWELL_CONVERGENCE_SEED");
    if (!seed) GTEST_SKIP() << "for scripts/convergence.sh: TARNWELL_CONVERGENCE_SEED names the seed";
    const std::uint64_t value = std::strtoull(seed, nullptr, 10);
    expectConvergence(generate(value), value, "seed " + std::string(seed));
}

TEST(ConvergenceSoak, scheduleFromEnvironment) {
    const char* file = std::getenv("TARNWELL_CONVERGENCE_SCHEDULE");
    if (!file) GTEST_SKIP() << "for replays: TARNWELL_CONVERGENCE_SCHEDULE names a file with a schedule";
    expectConvergence(parse(TempDir::read(file)), 0, std::string("the schedule in ") + file);
}

// The text form gives back the very schedule, odd names included.
TEST(ConvergenceSchedule, aSeedGivesOneScheduleAndItsTextGivesItBack) {
    const Schedule schedule = generate(7);
    EXPECT_EQ(schedule, generate(7));
    EXPECT_NE(schedule, generate(8));
    EXPECT_EQ(parse(toText(schedule)), schedule);
    const Schedule odd{{"write", {"P/bad-\xff name.txt", "3", "9"}}, {"killon", {"line", "Initial scan: ", "1"}},
                       {"mv", {"P/caf\xc3\xa9.md", "P/cafe\xcc\x81.md"}}, {"stop", {}}};
    EXPECT_EQ(parse(toText(odd)), odd);
}

// Shrunk schedules of faults that seeds once found, one test each.
Outcome expectSchedule(const std::string& text, bool writerBound = false) {
    Settings settings = Settings::fromEnvironment();
    settings.writerBound = writerBound;
    const Outcome outcome = run(parse(text), settings);
    EXPECT_TRUE(outcome.violations.empty()) << outcome.report();
    return outcome;
}

// An upload that failed in a run over [P] (its old key could not be retired)
// is retried by a start over [P/in, P]: that start must not withdraw the key
// of P/in, which owns the file in it.
TEST(ConvergenceFinding, aRetryAfterAListChangeWithdrawsNoKeyOfTheFolderThatOwnsTheFile) {
    expectSchedule(R"(
write P/in/deep/notes.md 541 1
start ultra P P/in
settle 300
stop
fault 500 GET /rest/v1/files 2
start ultra P
settle 300
switch ultra P/in P
settle 300
)");
}

// A send announced by a pass that re-keys a file for P/in, killed before it
// was tried, is no failed upload for the next start over [P].
TEST(ConvergenceFinding, aSendAnnouncedBeforeAKillIsNoFailedUpload) {
    expectSchedule(R"(
write P/in/x.txt 100 1
start ultra P
settle 300
killon arrived POST /storage/v1/object/ 1
switch ultra P P/in
settle 300
start ultra P
settle 300
)");
}

// A delete whose job was refused, then the document back with its bytes.
TEST(ConvergenceFinding, aDocumentBackAfterAHalfDoneDeleteIsLiveAgain) {
    expectSchedule(R"(
write P/doc.txt 100 1
start ultra P
settle 300
stop
mv P/doc.txt away/doc.txt
fault 500 POST /rest/v1/jobs 1
start ultra P
settle 300
stop
mv away/doc.txt P/doc.txt
)");
}

// The process killed between the delete's mark and its job, then the
// folder back with its documents.
TEST(ConvergenceFinding, aDocumentBackAfterADeleteCutByAKillIsLiveAgain) {
    expectSchedule(R"(
start ultra P
tree P/deep6 6 497968515
wait 61
mv P/deep6/l1 away/1-l1
killon applied PATCH /rest/v1/files 2
switch ultra P
wait 85
mv away/1-l1 P/deep6/l1
)");
}

// A switch from [P, Q, R] to [P/in] while P's pass still registers
// notes9.md (its job answered slowly), then a quit: the two passes of the
// file leave one item, and the next start over [P] leaves the key of P/in
// live beside P's (or, as the timing falls, withdraws P's key first).
TEST(ConvergenceFinding, twoPassesOfOneFileAcrossAListChangeLeaveOneLiveRow) {
    expectSchedule(R"(
start ultra P Q R
write P/in/old/notes9.md 1141 748403172
fault slow POST /rest/v1/jobs 3
wait 112
switch regular P/in
wait 103
start ultra P
)");
}

// A restart while a re-keying pass still sends a.txt: one upload of it.
TEST(ConvergenceFinding, aFileInFlightIsSentOnceAcrossAStopAndAStart) {
    const Outcome outcome = expectSchedule(R"(
write P/in/a.txt 100 1
write P/in/b.txt 100 2
start ultra P
settle 300
fault slow POST /storage/v1/object/ 1
switch ultra P P/in
wait 100
restart
settle 1000
)");
    EXPECT_FALSE(outcome.secondUploads.contains("stop")) << outcome.report();
}

TEST(ConvergenceFinding, aNameThatIsNotUTF8IsToldAsSuch) {
    expectSchedule(R"(
write P/bad-\xff\xfe-name.txt 10 1
write P/dir-\xe9t\xe9/inner.md 10 2
start ultra P
)");
}

// A document changed, its new bytes stored and the agent killed before its
// row was: put back as it was, it is stored as it is again.
TEST(ConvergenceFinding, aDocumentPutBackAfterAKillBetweenItsUploadAndItsRowIsStoredAgain) {
    expectSchedule(R"(
write P/doc.txt 100 1
start ultra P
settle 300
killon applied POST /storage/v1/object/ 1
write P/doc.txt 200 2
settle 300
write P/doc.txt 100 1
start ultra P
settle 300
)");
}

// A file of a type never synced written all the time: report.txt made and
// old.txt removed meanwhile reach the backend within the bound.
TEST(ConvergenceFinding, aFolderWithAFileWrittenAllTheTimeIsKeptInStep) {
    expectSchedule(R"(
write P/old.txt 100 1
start ultra P
settle 500
writer P/vm.iso 6000
wait 500
write P/report.txt 200 2
wait 200
rm P/old.txt
wait 5500
)",
                   true);
}

} // namespace
} // namespace tarnwell::testing::convergence
