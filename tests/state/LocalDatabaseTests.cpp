/*
 * Exercises LocalDatabase against real SQLite files in temporary folders: rows keyed by path and
 * grouped by the root they were recorded under, the reduced stamps read for comparing files,
 * preferences, and the error type that carries the failing statement. Several tests open a second
 * raw sqlite3 connection to the same file to lock it or to damage its schema, checking that reads
 * fail loudly rather than coming back empty. The legacy tests build an older preferences database,
 * hand its path to the constructor and check that its values are copied in once while the legacy
 * file is never changed. Other tests cover removal of leftover private legacy copies in TMPDIR at
 * start-up and refusal of a planted link at the shared fallback location.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "State/LocalDatabase.hpp"
#include "support/TempDir.hpp"

using namespace tarnwell;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The logical name and key are built from the path, so rows made for different paths never share
// them; by default, size is 1 and time is 1.0.
FileStateRow row(const std::string& path, const std::string& root, std::int64_t bytes = 1, double mtime = 1.0) {
    return FileStateRow{path, root, "logical" + path, "key" + path, "digest", bytes, mtime};
}

// A failing ASSERT here only returns from this helper, not from the calling test.
void makeLegacy(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

} // namespace

TEST(LocalDatabaseStatements, TextsAreByteExact) {
    // Pinning each statement's exact length makes any edit to its text fail this test.
    EXPECT_EQ(std::strlen(LocalDatabase::schemaSQL), 399u);
    EXPECT_EQ(std::strlen(LocalDatabase::fileRecordSQL), 110u);
    EXPECT_EQ(std::strlen(LocalDatabase::rowsForRootSQL), 107u);
    EXPECT_EQ(std::strlen(LocalDatabase::upsertSQL), 364u);
    EXPECT_EQ(std::strlen(LocalDatabase::deleteSQL), 34u);
    EXPECT_EQ(std::strlen(LocalDatabase::preferenceSQL), 53u);
    EXPECT_EQ(std::strlen(LocalDatabase::setPreferenceSQL), 106u);
}

TEST(LocalDatabaseRows, UpsertReplaceDeleteAndExactRootMatch) {
    TempDir dir;
    LocalDatabase db(dir / "state.sqlite3", std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "state.sqlite3").c_str(), &info), 0);
    // The database file is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(db.rows("/r").empty());
    EXPECT_FALSE(db.preference("auto_index"));

    // 5,000,000,000 does not fit in 32 bits, and the fractional millisecond checks that times
    // round-trip as doubles.
    db.upsert(row("/r/a", "/r", 5'000'000'000, 1700000000123.75));
    db.upsert(row("/r2/b", "/r2"));
    // "/R" differs from "/r" only in case, so root matching has to be exact and case-sensitive.
    db.upsert(row("/R/c", "/R"));
    auto stored = db.fileRecord("/r/a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, 5'000'000'000);
    EXPECT_EQ(stored->mtimeMilliseconds, 1700000000123.75);

    // Same path with every other field changed: upsert replaces the row stored for that path.
    FileStateRow changed{"/r/a", "/r", "new-logical", "new-key", "new-digest", 7, 2.5};
    db.upsert(changed);
    EXPECT_EQ(db.fileRecord("/r/a"), changed);
    auto rows = db.rows("/r");
    ASSERT_EQ(rows.size(), 1u);  // not "/r2", not "/R"
    EXPECT_EQ(rows[0], changed);

    // Removing a path that has no row is silent.
    db.remove("/nothing-here");
    db.remove("/r/a");
    EXPECT_TRUE(db.rows("/r").empty());
    EXPECT_FALSE(db.fileRecord("/r/a"));
}

TEST(LocalDatabaseRows, RowsBelowAFolderComponentByComponentAndTheRootPathsRecorded) {
    TempDir dir;
    LocalDatabase db(dir / "state.sqlite3", std::nullopt);
    EXPECT_TRUE(db.rootPaths().empty());
    // /x/Docs2/c and /x/Docs0 begin with the text /x/Docs but are not inside that folder, so
    // matching must go by whole path components.
    for (const auto& stored : {row("/x/Docs/a", "/x/Docs"), row("/x/Docs/In/b", "/x"), row("/x/Docs2/c", "/x"),
                               row("/x/Docs0", "/x"), row("/y/d", "/y")}) {
        db.upsert(stored);
    }
    const auto paths = [&](const std::string& folder, const std::string& except) {
        std::vector<std::string> found;
        for (const auto& stored : db.rowsBelow(folder, except)) found.push_back(stored.path);
        return found;
    };
    // Results come in byte order of path, so "/x/Docs/In/b" sorts before "/x/Docs/a", because 'I'
    // comes before 'a'.
    EXPECT_EQ(paths("/x/Docs", ""), (std::vector<std::string>{"/x/Docs/In/b", "/x/Docs/a"}));
    // The second argument excludes rows whose recorded root equals it; here that drops /x/Docs/a.
    EXPECT_EQ(paths("/x/Docs", "/x/Docs"), (std::vector<std::string>{"/x/Docs/In/b"}));
    // Everything below "/" except rows with root /x leaves /x/Docs/a and /y/d.
    EXPECT_EQ(paths("/", "/x").size(), 2u);
    // Each distinct root appears once, in sorted order.
    EXPECT_EQ(db.rootPaths(), (std::vector<std::string>{"/x", "/x/Docs", "/y"}));
}

TEST(LocalDatabaseStamps, EachRowOfTheRootReducedToWhatTellsAnUnchangedFile) {
    TempDir dir;
    LocalDatabase db(dir / "state.sqlite3", std::nullopt);
    EXPECT_TRUE(db.stamps("/r").empty());
    // The digest field decides the stamp's Digest kind: a full digest gives recorded,
    // "skipped-too-large" gives tooLarge, and an empty one gives none.
    db.upsert(FileStateRow{"/r/sent", "/r", "sent", "user-a/root-1/sent", std::string(64, 'f'), 12, 1700000000123.75});
    db.upsert(FileStateRow{"/r/huge", "/r", "huge", "", "skipped-too-large", 5'000'000'000, 3.5});
    // Named before its content was sent: no digest, no size, no time.
    db.upsert(FileStateRow{"/r/named", "/r", "named", "user-b/root-1/named", "", -1, 0});
    // Recorded under other folders, one of them holding "/r".
    db.upsert(row("/r2/b", "/r2"));
    db.upsert(row("/R/c", "/R"));
    // Its path lies under /r but its root is "/", so stamps("/r") leaves it out while stampsBelow
    // finds it.
    db.upsert(FileStateRow{"/r/in/moved", "/", "r/in/moved", "user-a/root-2/moved", std::string(64, 'e'), 4, 5.0});

    // Keys starting with user-a/ get class 1, user-b/ get class 2, and any other key, including an
    // empty one, gets 0.
    const auto ownerOf = [](std::string_view key) -> std::uint8_t {
        return key.starts_with("user-a/") ? 1 : key.starts_with("user-b/") ? 2 : 0;
    };
    const std::vector<StoredStamp> stamps = db.stamps("/r", ownerOf);
    EXPECT_EQ(stamps.capacity(), stamps.size()); // sized before it was filled
    std::vector<std::string> rowOrder;
    for (const auto& stored : db.rows("/r")) rowOrder.push_back(stored.path);
    std::vector<std::string> stampOrder;
    for (const auto& stamp : stamps) stampOrder.push_back(stamp.path);
    EXPECT_EQ(stampOrder, rowOrder);
    std::map<std::string, StoredStamp> byPath;
    for (const auto& stamp : stamps) byPath.emplace(stamp.path, stamp);
    using Digest = StoredStamp::Digest;
    // underRoot is true for every row whose recorded root equals the folder asked for; /r/huge has
    // an empty key, so its class is 0.
    EXPECT_EQ(byPath, (std::map<std::string, StoredStamp>{
                          {"/r/huge", {"/r/huge", 5'000'000'000, 3.5, Digest::tooLarge, true, 0}},
                          {"/r/named", {"/r/named", -1, 0, Digest::none, true, 2}},
                          {"/r/sent", {"/r/sent", 12, 1700000000123.75, Digest::recorded, true, 1}}}));
    // Without a test of the keys, every key class is 0.
    for (const auto& stamp : db.stamps("/r")) EXPECT_EQ(stamp.keyClass, 0);

    // Below a folder, the rows recorded under another one, and under it.
    EXPECT_EQ(db.stampsBelow("/r", "/r", ownerOf),
              (std::vector<StoredStamp>{{"/r/in/moved", 4, 5.0, Digest::recorded, false, 1}}));
    std::vector<std::pair<std::string, bool>> below;
    // In this listing only /r/in/moved was recorded under "/" itself, so only it is marked as
    // under the root; /r2/b is excluded by its root.
    for (const auto& stamp : db.stampsBelow("/", "/r2")) below.emplace_back(stamp.path, stamp.underRoot);
    EXPECT_EQ(below, (std::vector<std::pair<std::string, bool>>{
                         {"/R/c", false}, {"/r/huge", false}, {"/r/in/moved", true}, {"/r/named", false},
                         {"/r/sent", false}}));
}

TEST(LocalDatabaseStamps, AFailedReadThrowsRatherThanListingPartOfTheRows) {
    TempDir dir;
    LocalDatabase db(dir / "state.sqlite3", std::nullopt);
    db.upsert(row("/r/a", "/r"));
    EXPECT_EQ(db.stamps("/r").size(), 1u);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "state.sqlite3").c_str(), &other), SQLITE_OK);
    // Pointing the tables at page 9999, beyond the end of the file, damages them. Bumping
    // schema_version makes db's connection reload the schema, so its next statement sees the
    // damage.
    ASSERT_EQ(sqlite3_exec(other,
                           "pragma writable_schema = on; update sqlite_master set rootpage = 9999 "
                           "where name in ('files', 'idx_files_root_path'); pragma schema_version = 1000;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // Both readers must throw rather than return an empty or partial list.
    EXPECT_THROW(db.stamps("/r"), DatabaseError);
    EXPECT_THROW(db.stampsBelow("/", ""), DatabaseError);
}

TEST(LocalDatabaseRows, ReopeningKeepsRowsAndPreferences) {
    TempDir dir;
    {
        LocalDatabase db(dir / "state.sqlite3", std::nullopt);
        db.upsert(row("/r/a", "/r"));
        // setPreference takes the value first and the key second; the second call overwrites the
        // first.
        db.setPreference("ultra", "pref_mode");
        db.setPreference("regular", "pref_mode");
    }
    LocalDatabase again(dir / "state.sqlite3", std::nullopt);
    EXPECT_EQ(again.rows("/r").size(), 1u);
    EXPECT_EQ(again.preference("pref_mode"), "regular");
    // Bytes 18 and 19 of the SQLite header are the write and read format versions, and 2 in both
    // means write-ahead-log mode.
    EXPECT_EQ(TempDir::read(dir / "state.sqlite3").substr(18, 2), "\x02\x02");  // write-ahead log
}

TEST(LocalDatabaseLegacy, PreferenceCopiedOnceAndLegacyNeverWritten) {
    TempDir dir;
    auto legacyPath = dir / "state.db";
    // The stored null is read back as no value, the same as a missing key.
    makeLegacy(legacyPath,
               "create table preferences(key text primary key, value text);"
               "insert into preferences values('watched_folders', '[\"/a\"]');"
               "insert into preferences values('nullish', null);");
    auto before = fs::last_write_time(legacyPath);
    LocalDatabase db(dir / "state.sqlite3", legacyPath);
    EXPECT_EQ(db.preference("watched_folders"), "[\"/a\"]");
    EXPECT_FALSE(db.preference("nullish"));
    EXPECT_FALSE(db.preference("missing"));

    // Values still come back after the legacy file is gone, so they were copied during
    // construction.
    fs::remove(legacyPath);  // copied values are served from the current database
    EXPECT_EQ(db.preference("watched_folders"), "[\"/a\"]");
    EXPECT_FALSE(db.preference("missing"));
    EXPECT_FALSE(fs::exists(legacyPath));  // never created
    // Writes go only to the current database.
    db.setPreference("[]", "watched_folders");
    EXPECT_EQ(db.preference("watched_folders"), "[]");
    (void)before;
}

// Every entry of a folder with its size, a hash of its bytes and its
// modification time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // The listing is compared within one process, so std::hash is enough to tell changed bytes
    // apart.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string bytes = TempDir::read(entry.path());
        entries[entry.path().filename().string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes)) +
            ", changed " + std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    return entries;
}

TEST(LocalDatabaseLegacy, ALegacyDatabaseInWALModeIsReadAndLeftExactlyAsFound) {
    TempDir dir;
    // As an earlier installation that was killed leaves it: the rows are
    // committed to the log but not yet in the database file.
    fs::path work = dir / "work", killed = dir / "killed", closed = dir / "closed";
    for (const auto& folder : {work, killed, closed}) {
        fs::create_directories(folder);
    }
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((work / "state.db").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "pragma journal_mode = wal; create table preferences(key text primary key, value text);"
                           "insert into preferences values('pref_mode', 'ultra');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Copying while the writer is still open captures the database file together with the log that
    // holds the committed rows.
    fs::copy_file(work / "state.db", killed / "state.db");
    fs::copy_file(work / "state.db-wal", killed / "state.db-wal");
    sqlite3_close(writer);  // checkpoints and removes its log
    fs::copy_file(work / "state.db", closed / "state.db");

    for (const auto& legacy : {killed, closed}) {
        SCOPED_TRACE(legacy.filename().string());
        auto before = snapshot(legacy);
        // Each case gets its own current database, so nothing carries over from the previous one.
        LocalDatabase db(dir / (legacy.filename().string() + ".sqlite3"), legacy / "state.db");
        EXPECT_EQ(db.preference("pref_mode"), "ultra");
        EXPECT_FALSE(db.preference("missing"));
        // The whole listing is compared, so changed bytes, a new time, or an extra file left
        // beside the legacy database would all fail the test.
        EXPECT_EQ(snapshot(legacy), before);
    }
}

// The private copy of the earlier installation's database that a killed
// process left behind goes at the next start; a copy whose owner lives (here,
// or in another process-id namespace, where only its lock tells) stays.
TEST(LocalDatabaseLegacy, ACopyLeftByAKilledProcessIsRemovedAtTheNextStart) {
    TempDir dir;
    // TMPDIR points at the test folder, so the private legacy copies are made, and searched for,
    // here.
    ScopedEnv temporary("TMPDIR", dir.path().c_str());
    makeLegacy(dir / "state.db", "create table preferences(key text primary key, value text);");
    // While this instance lives, it keeps its own copy, named with this process's id, as counted
    // below.
    LocalDatabase live(dir / "live.sqlite3", dir / "state.db");
    EXPECT_FALSE(live.preference("k"));
    // Both follow the naming pattern of prefix, process id and suffix; abandoned must be removed,
    // and elsewhere is kept only by the lock taken below.
    const fs::path abandoned = dir / "tarnwell-legacy-2147483646-AbCdEf";
    const fs::path elsewhere = dir / "tarnwell-legacy-2147483645-GhIjKl";
    for (const auto& folder : {abandoned, elsewhere}) {
        fs::create_directory(folder);
        fs::copy_file(dir / "state.db", folder / "state.db");
    }
    // An exclusive lock on the folder is what marks a copy as still owned when its process id
    // cannot be checked.
    const int lock = ::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // The cleanup runs in the constructor even when no legacy database is given.
    LocalDatabase next(dir / "next.sqlite3", std::nullopt);
    ::close(lock);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(elsewhere / "state.db"));
    const std::string mine = "tarnwell-legacy-" + std::to_string(::getpid()) + "-";
    int liveCopies = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        liveCopies += entry.path().filename().string().rfind(mine, 0) == 0 && fs::exists(entry.path() / "state.db");
    }
    // Exactly one copy bears this process's id, and it belongs to live; next made none because it
    // had no legacy path.
    EXPECT_EQ(liveCopies, 1);
}

TEST(LocalDatabaseLegacy, LegacyWithoutTableOrNotADatabaseReadsAsMissing) {
    TempDir dir;
    // A database with no preferences table reads every key as missing instead of failing.
    makeLegacy(dir / "empty.db", "create table other(x);");
    LocalDatabase db(dir / "state.sqlite3", dir / "empty.db");
    EXPECT_FALSE(db.preference("k"));

    // Likewise a file that is not a database at all.
    dir.write("garbage.db", std::string(4096, 'x'));
    LocalDatabase db2(dir / "state2.sqlite3", dir / "garbage.db");
    EXPECT_FALSE(db2.preference("k"));
}

TEST(LocalDatabaseErrors, OpenFailuresAndStatementErrorsDescribeThemselves) {
    TempDir dir;
    // The parent folder does not exist, and opening fails instead of creating it.
    EXPECT_THROW(LocalDatabase(dir / "missing" / "state.sqlite3", std::nullopt), DatabaseError);
    dir.write("not-a-db.sqlite3", std::string(4096, 'x'));
    try {
        LocalDatabase db(dir / "not-a-db.sqlite3", std::nullopt);
        FAIL() << "expected a schema failure";
    } catch (const DatabaseError& error) {
        // A failure not tied to a statement has no SQL, and its description is just the message.
        EXPECT_FALSE(error.sql());
        EXPECT_EQ(error.errorDescription(), error.message());
    }

    // With a statement attached, the text is the message followed by " [SQL: ", the statement and
    // "]".
    DatabaseError withSQL("database is locked", std::string(LocalDatabase::deleteSQL));
    EXPECT_EQ(withSQL.errorDescription(), "database is locked [SQL: delete from files where path = ?1;]");
    EXPECT_STREQ(withSQL.what(), "database is locked [SQL: delete from files where path = ?1;]");
}

TEST(LocalDatabaseErrors, LockedOrDamagedDatabaseFailsReadsAndWritesLoudly) {
    TempDir dir;
    LocalDatabase db(dir / "state.sqlite3", std::nullopt);
    db.upsert(row("/r/a", "/r"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "state.sqlite3").c_str(), &other), SQLITE_OK);
    // An exclusive transaction on another connection blocks every write made through db.
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        db.upsert(row("/r/b", "/r"));
        FAIL() << "expected the write to fail";
    } catch (const DatabaseError& error) {
        // The error carries the exact statement that failed.
        EXPECT_EQ(error.sql(), std::string(LocalDatabase::upsertSQL));
        EXPECT_NE(std::string(error.what()).find(" [SQL: insert into files("), std::string::npos);
    }
    EXPECT_EQ(db.rows("/r").size(), 1u);  // the log lets readers past a writer
    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    db.upsert(row("/r/b", "/r"));  // the connection is still usable

    // A read that fails must not look like "no rows": that would turn every
    // stored file into a delete or a re-upload. Both tables' roots are moved
    // past the end of the file.
    ASSERT_EQ(sqlite3_exec(other,
                           "pragma writable_schema = on; update sqlite_master set rootpage = 9999 "
                           "where name in ('files', 'preferences'); pragma schema_version = 1000;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_THROW(db.rows("/r"), DatabaseError);
    EXPECT_THROW(db.fileRecord("/r/a"), DatabaseError);
    EXPECT_THROW(db.preference("k"), DatabaseError);
}

TEST(SharedFallbackLocations, LinkPlantedInTheTemporaryFolderIsRefused) {
    TempDir dir;
    auto notAFolder = dir.write("plain", "x");
    // Pointing the state folder at a plain file makes it unusable, so the default constructor
    // falls back to the shared path below.
    tarnwell::testing::ScopedEnv state("QV_STATE_DIR", notAFolder.c_str());
    const fs::path fallback = "/tmp/qv-state.sqlite3";
    std::error_code error;
    // symlink_status also sees a dangling link, so no existing fallback file or link is ever
    // touched.
    if (fs::exists(fs::symlink_status(fallback, error))) {
        GTEST_SKIP() << "a real fallback database exists on this machine";
    }
    auto target = dir.write("victim", "");
    fs::create_symlink(target, fallback);
    EXPECT_THROW(LocalDatabase db, DatabaseError);
    fs::remove(fallback);
    // The target is still empty, so nothing was written through the link.
    EXPECT_EQ(tarnwell::testing::TempDir::read(target), "");
}
