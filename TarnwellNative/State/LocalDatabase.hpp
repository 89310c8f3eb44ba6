// The agent's local SQLite state: one row per synced file and a small table
// of preferences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "State/SharedModels.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell {

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(std::string message, std::optional<std::string> sql);

    const std::string& message() const { return message_; }
    const std::optional<std::string>& sql() const { return sql_; }
    // message alone, or message + " [SQL: " + statement + "]".
    std::string errorDescription() const { return what(); }

private:
    std::string message_;
    std::optional<std::string> sql_;
};

// The little a pass over a watched folder reads of a stored row to tell a
// file that has not changed since it was recorded: its path, size and time,
// whether the row stands for this folder's upload of its content, and what
// the caller's test said of its storage key. The full row of a file that did
// change, or is gone, is looked up by its path (LocalDatabase::fileRecord).
struct StoredStamp {
    // What the row records of the file's content.
    enum class Digest : std::uint8_t {
        none,     // nothing: the row only names the key the file is to be sent under
        tooLarge, // the marker of a file over the upload limit, never sent as it is
        recorded, // the digest of content sent
    };
    // The digest column of a file over the upload limit.
    static constexpr std::string_view tooLargeMarker = "skipped-too-large";
    // What a row's digest column records.
    static constexpr Digest digestOf(std::string_view sha256) {
        return sha256.empty() ? Digest::none : sha256 == tooLargeMarker ? Digest::tooLarge : Digest::recorded;
    }

    std::string path;
    std::int64_t bytes = 0;
    double mtimeMilliseconds = 0;
    Digest digest = Digest::none;
    // True when the row is recorded under the folder asked for.
    bool underRoot = false;
    // The caller's answer for the row's storage key; 0 when it gave no test.
    std::uint8_t keyClass = 0;

    friend bool operator==(const StoredStamp&, const StoredStamp&) = default;
};

class LocalDatabase {
public:
    // Told each row's storage key while the rows are read (the text is valid
    // only during the call); what it returns is kept as the row's keyClass.
    using KeyTest = std::function<std::uint8_t(std::string_view storageKey)>;

    // Default locations: AppPaths::databaseFile() (or "/tmp/qv-state.sqlite3"
    // when the state directory can't be made) and the legacy "state.db".
    LocalDatabase();
    LocalDatabase(const std::filesystem::path& url, std::optional<std::filesystem::path> legacyDatabaseURL);
    ~LocalDatabase();

    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    std::optional<FileStateRow> fileRecord(const std::string& path);
    std::vector<FileStateRow> rows(const std::string& rootPath);
    // The root paths that rows are recorded under, each once.
    std::vector<std::string> rootPaths();
    // The rows whose path lies below the folder and whose root path is not
    // exceptRootPath, in path order.
    std::vector<FileStateRow> rowsBelow(const std::string& folder, const std::string& exceptRootPath);
    // The rows recorded under rootPath, as rows(rootPath) lists them, reduced
    // to their stamps (each underRoot) by a statement that reads nothing
    // else; the list is sized from a count of the rows before it is filled.
    std::vector<StoredStamp> stamps(const std::string& rootPath, const KeyTest& keyTest = {});
    // The rows of rowsBelow(folder, exceptRootPath) as stamps; underRoot
    // tells the rows recorded under `folder` itself.
    std::vector<StoredStamp> stampsBelow(const std::string& folder, const std::string& exceptRootPath,
                                         const KeyTest& keyTest = {});
    void upsert(const FileStateRow& row);
    // Several rows in one transaction: all of them, or none when one fails.
    void upsertAll(const std::vector<FileStateRow>& rows);
    void remove(const std::string& path); // delete(path:)
    std::optional<std::string> preference(const std::string& key);
    void setPreference(const std::string& value, const std::string& key);

    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    // The statement texts, byte for byte.
    static const char* const schemaSQL;
    static const char* const fileRecordSQL;
    static const char* const rowsForRootSQL;
    static const char* const rootPathsSQL;
    static const char* const rowsBelowSQL;
    static const char* const countForRootSQL;
    static const char* const stampsForRootSQL;
    static const char* const stampsBelowSQL;
    static const char* const upsertSQL;
    static const char* const deleteSQL;
    static const char* const beginSQL;
    static const char* const commitSQL;
    static const char* const preferenceSQL;
    static const char* const setPreferenceSQL;

private:
    LocalDatabase(const std::filesystem::path& url, std::optional<std::filesystem::path> legacyDatabaseURL,
                  bool useDefaults);
    static sqlite3* openDatabase(const std::filesystem::path& path);
    static void configure(sqlite3* db);
    static void migrate(sqlite3* db);
    sqlite3_stmt* prepare(const char* sql);
    sqlite3_stmt* prepared(const char* sql);
    void step(sqlite3_stmt* statement, const char* sql);
    static FileStateRow makeRow(sqlite3_stmt* statement);
    // The stamp of the row the statement is on: path, bytes, mtime_ms,
    // sha256 and storage_key in its first five columns.
    static StoredStamp makeStamp(sqlite3_stmt* statement, const KeyTest& keyTest);
    // Steps the statement to its end, reading every row with `read` into a
    // list made room for `expected` rows first. A step that fails throws: a
    // partial list would pass for the whole one.
    template <typename Read>
    auto readAll(sqlite3_stmt* statement, const char* sql, Read read, std::size_t expected = 0)
        -> std::vector<decltype(read(statement))>;
    static std::string string(int column, sqlite3_stmt* statement);
    // The text of a column, valid until the statement moves on.
    static std::string_view text(int column, sqlite3_stmt* statement);
    std::string currentErrorMessage() const;
    std::optional<std::string> legacyPreference(const std::string& key);
    void setPreferenceLocked(const std::string& value, const std::string& key);
    void upsertLocked(const FileStateRow& row);

    // The earlier installation's database, read from a private copy made at
    // the first lookup that needs it and kept open from then on.
    struct LegacyCopy;

    std::mutex mutex_;
    std::filesystem::path databaseURL_;
    std::optional<std::filesystem::path> legacyDatabaseURL_;
    std::unique_ptr<LegacyCopy> legacyCopy_;
    sqlite3* database_ = nullptr;
    // Statements kept prepared, by their text's address; guarded by mutex_.
    std::vector<std::pair<const char*, sqlite3_stmt*>> prepared_;
};

} // namespace tarnwell
