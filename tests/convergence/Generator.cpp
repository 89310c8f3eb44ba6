// The seeded schedules, and their text form.
#include "convergence/Convergence.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarnwell::testing::convergence {

namespace {

// The folders a run may watch, and lists of them: nested ones in both orders.
const std::vector<std::vector<std::string>> kLists{
    {"P"},           {"P/in"},      {"P", "P/in"}, {"P/in", "P"}, {"Q", "Q/sub"},           {"Q/sub", "Q"},
    {"P", "Q"},      {"P", "Q", "R"}, {"Q/sub"},   {"R", "P/in"}, {"P", "P/in", "Q", "Q/sub", "R"}};

// The supported names include a case variant, a name with a blank, two spellings of one accented
// name and a name of non-ASCII bytes, so that respelled() and escaped() have something to change.
const std::vector<std::string> kSupported{"a.txt", "notes.md", "report.pdf", "data.csv", "letter.rtf",
                                          "book.epub", "memo.docx", "Case.txt", "two words.txt",
                                          "caf\xc3\xa9.md", "cafe\xcc\x81.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"};
// newName() picks these names 12% of the time.
const std::vector<std::string> kUnsupported{"img.png", "blob.bin", "disk.iso", "README"};
// Some entries carry a folder, such as node_modules/m.txt, so addFile() also records that folder
// in dirs_.
const std::vector<std::string> kExcluded{"x.tmp", "y.log", "z.part", ".hidden.txt", ".DS_Store",
                                         "node_modules/m.txt", "Library/l.md", ".git/g.txt", "Music/s.txt"};
// Names that are not UTF-8, of supported types: never synced.
const std::vector<std::string> kNotUTF8{"bad-\xff\xfe-name.txt", "dir-\xe9t\xe9/inner.md"};

// The requests a fault or a kill may aim at.
const std::vector<std::pair<std::string, std::string>> kRequests{
    {"POST", "/storage/v1/object/"}, {"POST", "/rest/v1/files"}, {"GET", "/rest/v1/files"},
    {"PATCH", "/rest/v1/files"},     {"POST", "/rest/v1/jobs"},  {"GET", "/rest/v1/jobs"},
    {"GET", "/auth/v1/user"}};
// These words become the KIND of a fault step; fault() picks the method, path and count.
const std::vector<std::string> kFaults{"500", "503", "403", "401", "portal", "drop-before", "drop-after", "cut-body",
                                       "slow"};
// These words become the PREFIX of a "killon line" step.
const std::vector<std::string> kLinePrefixes{"Initial scan: ", "Retrying ", "Rescan: ", "Scanned: ", "Summary: ",
                                             "Retry OK: ", "Upload failed", "Watching "};

// Returns "" for a path with no slash, which ends the upward walks in addFile() and moveInModel();
// for example, "P/in/a.txt" gives "P/in", then "P", then "".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The check for a slash keeps a sibling with a longer name out: "P/in/x" is below "P/in", but
// "P/inbox" is not.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Keeps a model of the files and folders that its own steps make, move and remove, so that later
// steps can name paths that should exist; it knows nothing of what the agent does. All choices
// come from random_ in a fixed order, so one seed gives one schedule.
class Generator {
public:
    // dirs_ starts with the fixed folders, "away" among them, so folder() and moveFolder() have
    // choices before any file is written.
    explicit Generator(std::uint64_t seed) : random_(seed) {
        for (const char* dir : {"P", "P/in", "P/in/deep", "Q", "Q/sub", "R", "away"}) dirs_.insert(dir);
    }

    // Since agentUp_ is still false, control() here always emits a start. The loop counts every
    // emitted line, including the initial writes and the waits, so with initial 10 and steps 120
    // it stops at 130 lines. Steps that emit nothing just go round again.
    Schedule make() {
        const int initial = between(6, 18);
        for (int i = 0; i < initial; ++i) createFile();
        list_ = pick(kLists);
        control();
        const int steps = between(100, 150);
        while (static_cast<int>(schedule_.size()) < steps + initial) {
            // Half the steps are followed by a wait, and one wait in ten is long: 300 to 1200 ms
            // instead of 5 to 120.
            step();
            if (chance(0.5)) emit("wait", {std::to_string(chance(0.1) ? between(300, 1200) : between(5, 120))});
        }
        // Moving schedule_ out leaves it empty, so make() is called only once per Generator, as
        // generate() does.
        return std::move(schedule_);
    }

private:
    // The bounds are inclusive at both ends.
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // Callers pass non-empty vectors; list_ always comes from kLists, and the other callers check
    // for empty first.
    template <class T> const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
    }
    std::string token() { return std::to_string(random_() % 1'000'000'007ULL); }
    std::string mode() { return chance(0.3) ? "regular" : "ultra"; }

    void emit(std::string verb, std::vector<std::string> words) {
        schedule_.push_back(Step{std::move(verb), std::move(words)});
    }

    // The sizes fall as 5% empty, 60% from 1 to 2000 bytes, 34% from 2000 to 60000, and 1% above
    // 4.3 MB.
    std::string size() {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        if (roll < 0.05) return "0";
        if (roll < 0.65) return std::to_string(between(1, 2000));
        if (roll < 0.99) return std::to_string(between(2000, 60000));
        return std::to_string(between(4'300'000, 4'600'000)); // read and sent in pieces
    }

    // A folder for a new file: mostly one of the watched list's.
    std::string folder() {
        std::vector<std::string> choices;
        for (const auto& dir : dirs_) {
            if (isAtOrBelow(dir, "away")) continue;
            const bool watched = std::any_of(list_.begin(), list_.end(), [&](const auto& r) { return isAtOrBelow(dir, r); });
            if (watched || chance(0.3)) choices.push_back(dir);
        }
        return choices.empty() ? std::string("P") : pick(choices);
    }

    // The split is 72% supported, 12% unsupported, 15.5% excluded and 0.5% not UTF-8.
    std::string newName() {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        std::string name;
        if (roll < 0.72) {
            name = pick(kSupported);
            if (chance(0.6)) {
                const auto dot = name.rfind('.');
                // The number goes in before the extension, so "two words.txt" with 5 becomes "two
                // words5.txt".
                name.insert(dot == std::string::npos ? name.size() : dot, std::to_string(between(1, 40)));
            }
        } else if (roll < 0.84) {
            name = pick(kUnsupported);
        } else if (roll < 0.995) {
            name = pick(kExcluded);
        } else {
            name = pick(kNotUTF8);
        }
        // "docs/2024" adds two folder levels; addFile() records both.
        if (chance(0.25)) name = pick(std::vector<std::string>{"sub", "docs", "docs/2024", "old"}) + "/" + name;
        return name;
    }

    // The path may already be in files_; the write then overwrites that file, and the set keeps a
    // single entry.
    void createFile() {
        const std::string path = folder() + "/" + newName();
        emit("write", {path, size(), token()});
        addFile(path);
    }

    // Every ancestor is recorded, so dirs_ always holds the parents of each file, which folder()
    // and moveFolder() draw on.
    void addFile(const std::string& path) {
        files_.insert(path);
        for (std::string dir = parentOf(path); !dir.empty(); dir = parentOf(dir)) dirs_.insert(dir);
    }

    // Returns "" when there is no candidate; callers then fall back to createFile().
    std::string existingFile(bool inAway = false) {
        std::vector<std::string> choices;
        for (const auto& file : files_) {
            if (isAtOrBelow(file, "away") == inAway) choices.push_back(file);
        }
        return choices.empty() ? std::string() : pick(choices);
    }

    // Moves every file and folder at or below `from` to `to`.
    void moveInModel(const std::string& from, const std::string& to) {
        const auto carry = [&](std::set<std::string>& set) {
            std::set<std::string> moved;
            for (auto it = set.begin(); it != set.end();) {
                if (isAtOrBelow(*it, from)) {
                    moved.insert(to + it->substr(from.size()));
                    it = set.erase(it);
                } else {
                    ++it;
                }
            }
            set.merge(moved);
        };
        carry(files_);
        carry(dirs_);
        // The parents of the target, such as "away" itself, are added so that dirs_ stays closed
        // upward.
        for (std::string dir = parentOf(to); !dir.empty(); dir = parentOf(dir)) dirs_.insert(dir);
    }

    // Removes the path and everything below it, for a file as well as a whole folder.
    void removeInModel(const std::string& path) {
        std::erase_if(files_, [&](const auto& f) { return isAtOrBelow(f, path); });
        std::erase_if(dirs_, [&](const auto& d) { return isAtOrBelow(d, path); });
    }

    // Another spelling of the name: its case, or its composition, changed.
    static std::string respelled(const std::string& name) {
        if (const auto at = name.find("\xc3\xa9"); at != std::string::npos) {
            return name.substr(0, at) + "e\xcc\x81" + name.substr(at + 2);
        }
        if (const auto at = name.find("e\xcc\x81"); at != std::string::npos) {
            return name.substr(0, at) + "\xc3\xa9" + name.substr(at + 3);
        }
        std::string other = name;
        for (char& c : other) {
            if (c >= 'a' && c <= 'z') { c = static_cast<char>(c - 'a' + 'A'); break; }
            if (c >= 'A' && c <= 'Z') { c = static_cast<char>(c - 'A' + 'a'); break; }
        }
        return other;
    }

    // The split is 25% respelled in place, 20% renamed in its folder, 35% moved to a folder from
    // folder(), and 20% sent away with a record so that bringBack() can return it.
    void moveFile() {
        const std::string from = existingFile();
        if (from.empty()) return createFile();
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        std::string to;
        if (roll < 0.25) {
            to = parentOf(from) + "/" + respelled(nameOf(from)); // case-only or NFC/NFD
        } else if (roll < 0.45) {
            to = parentOf(from) + "/" + newName(); // a rename within its folder
        } else if (roll < 0.8) {
            to = folder() + "/" + nameOf(from); // within or between watched folders
        } else {
            // The index prefix keeps away names apart when files of one name are sent away.
            to = "away/" + std::to_string(away_.size()) + "-" + nameOf(from); // out, to come back
            away_.emplace_back(to, from);
        }
        // A respelling that changed nothing, or a move into its own folder, would give an mv onto
        // itself, so nothing is emitted.
        if (to == from) return;
        emit("mv", {from, to});
        moveInModel(from, to);
    }

    // P, Q and R stay in with a chance of 0.15 each, the other folders always. chance() is called
    // first, so it draws for every folder.
    void moveFolder() {
        std::vector<std::string> choices;
        for (const auto& dir : dirs_) {
            if (!isAtOrBelow(dir, "away") && (chance(0.15) || (dir != "P" && dir != "Q" && dir != "R"))) {
                choices.push_back(dir);
            }
        }
        if (choices.empty()) return;
        const std::string from = pick(choices);
        // One pick in four removes the folder and all it holds instead of sending it away.
        if (chance(0.25)) {
            emit("rm", {from});
            removeInModel(from);
            return;
        }
        const std::string to = "away/" + std::to_string(away_.size()) + "-" + nameOf(from);
        away_.emplace_back(to, from);
        emit("mv", {from, to});
        moveInModel(from, to);
    }

    void bringBack() {
        if (away_.empty()) return moveFile();
        const auto index = static_cast<std::size_t>(between(0, static_cast<int>(away_.size()) - 1));
        // The structured binding holds a copy, not a reference, so the erase below leaves there
        // and home intact.
        const auto [there, home] = away_[index];
        away_.erase(away_.begin() + static_cast<std::ptrdiff_t>(index));
        // The record is dropped whether or not the mv is emitted; the move back happens only while
        // the model still holds something at the away path.
        const bool present = std::any_of(files_.begin(), files_.end(), [&](const auto& f) { return isAtOrBelow(f, there); }) ||
                             dirs_.contains(there);
        if (!present) return;
        emit("mv", {there, home});
        moveInModel(there, home);
    }

    // Cases 7 and 8 both fall to atomic, which has 2 chances in 9; the other kinds have 1 each.
    // The path stays the same, so the model is left as it is.
    void edit() {
        const std::string file = existingFile();
        if (file.empty()) return createFile();
        switch (between(0, 8)) {
        case 0: emit("append", {file, std::to_string(between(1, 3000)), token()}); break;
        case 1: emit("shrink", {file, std::to_string(between(1, 500))}); break;
        case 2: emit("same", {file, token()}); break;
        case 3: emit("samekeep", {file, token()}); break;
        case 4: emit("touch", {file}); break;
        case 5: emit("truncate", {file}); break;
        case 6: emit("write", {file, size(), token()}); break;
        default: emit("atomic", {file, size(), token()}); break;
        }
    }

    // Sets agentUp_ for a switch as well, where the agent was already up.
    void runList(const char* verb) {
        std::vector<std::string> words{mode()};
        words.insert(words.end(), list_.begin(), list_.end());
        emit(verb, std::move(words));
        agentUp_ = true;
    }

    // While the agent is down, the only choice is a start, with a new list one time in five. While
    // it is up, kill has two of the eleven cases and armKill has four; an armed kill leaves
    // agentUp_ true because the model cannot tell when it fires.
    void control() {
        if (!agentUp_) {
            if (chance(0.2)) list_ = pick(kLists);
            return runList("start");
        }
        switch (between(0, 10)) {
        case 0: emit("stop", {}); agentUp_ = false; break;
        case 1: emit("restart", {}); break;
        case 2: list_ = pick(kLists); runList("switch"); break;
        case 3: runList("switch"); break; // the speed profile, maybe changed
        case 4: emit("quit", {}); agentUp_ = false; break;
        case 5:
        case 6: emit("kill", {}); agentUp_ = false; break;
        default: armKill(); break;
        }
    }

    // NTH is 1 to 4. Half the kills wait for a log line with the given prefix; the rest wait for a
    // request to have arrived or to have been applied.
    void armKill() {
        const std::string nth = std::to_string(between(1, 4));
        if (chance(0.5)) {
            emit("killon", {"line", pick(kLinePrefixes), nth});
        } else {
            const auto& [method, path] = pick(kRequests);
            emit("killon", {chance(0.5) ? "arrived" : "applied", method, path, nth});
        }
    }

    // Requests to /auth/v1/user never get an outage, so at most 3 of them fail in a row.
    void fault() {
        const auto& [method, path] = pick(kRequests);
        // Now and then an outage: many requests in a row.
        const bool outage = path != "/auth/v1/user" && chance(0.1);
        emit("fault", {pick(kFaults), method, path, std::to_string(outage ? between(4, 12) : between(1, 3))});
    }

    // Out of 100: 20 create, 20 edit, 12 move a file, 4 bring back, 3 move a folder, 4 remove a
    // file, 2 tree, 1 writer, 18 control, 9 fault, 2 worker, 2 settle, 3 arm a kill.
    void step() {
        const int roll = between(0, 99);
        if (roll < 20) createFile();
        else if (roll < 40) edit();
        else if (roll < 52) moveFile();
        else if (roll < 56) bringBack();
        else if (roll < 59) moveFolder();
        else if (roll < 63) {
            const std::string file = existingFile();
            if (file.empty()) return createFile();
            emit("rm", {file});
            removeInModel(file);
        } else if (roll < 65) {
            // The model records one f.md per level, so with depth 4 it holds top/l1/f.md down to
            // top/l1/l2/l3/l4/f.md.
            const std::string top = folder() + "/deep" + std::to_string(between(1, 9));
            const int depth = between(4, 9);
            emit("tree", {top, std::to_string(depth), token()});
            std::string dir = top;
            for (int level = 1; level <= depth; ++level) {
                dir += "/l" + std::to_string(level);
                addFile(dir + "/f.md");
            }
        } else if (roll < 66) {
            // The writer's file sits directly in a watched root and is recorded, so later steps
            // may edit, move or remove it.
            const std::string root = pick(list_);
            const std::string name = pick(std::vector<std::string>{"log.md", "vm.iso", "download.bin", "journal.txt"});
            emit("writer", {root + "/" + name, std::to_string(between(2000, 6000))});
            addFile(root + "/" + name);
        } else if (roll < 84) {
            control();
        } else if (roll < 93) {
            fault();
        } else if (roll < 95) {
            emit("worker", {chance(0.5) ? "done" : "off"});
        } else if (roll < 97) {
            emit("settle", {std::to_string(between(200, 600))});
        } else {
            armKill();
        }
    }

    // The only source of randomness; draws occur in emission order, which is what ties a seed to
    // one schedule.
    std::mt19937_64 random_;
    Schedule schedule_;
    std::set<std::string> files_;
    std::set<std::string> dirs_;
    std::vector<std::pair<std::string, std::string>> away_; // where it is, where it came from
    std::vector<std::string> list_;
    bool agentUp_ = false;
};

// Escaping the blank, control bytes, bytes of 0x7f and above, and the backslash leaves no
// whitespace in a word, so parse() can split on it: "two words.txt" becomes "two\x20words.txt". An
// empty word is written as a lone "\x".
std::string escaped(const std::string& word) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out.empty() ? std::string("\\x") : out; // an empty word
}

// A lone "\x" stands for an empty word. A backslash with fewer than two characters after "x" is
// copied through as it is. The i += 3 together with the loop's ++i skips the four characters of an
// escape, so "a\x5cb" turns back into "a\b".
std::string unescaped(const std::string& word) {
    if (word == "\\x") return {};
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(word.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += word[i];
        }
    }
    return out;
}

} // namespace

Schedule generate(std::uint64_t seed) { return Generator(seed).make(); }

// The verb is written unescaped; only the words pass through escaped().
std::string toText(const Schedule& schedule) {
    std::string text;
    for (const auto& step : schedule) {
        text += step.verb;
        for (const auto& word : step.words) text += " " + escaped(word);
        text += "\n";
    }
    return text;
}

// Blank lines and lines that start with # are skipped, so the leading newline of a raw string in a
// test gives no step.
Schedule parse(const std::string& text) {
    Schedule schedule;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> parts{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (parts.empty() || parts[0].starts_with("#")) continue;
        Step step{parts[0], {}};
        for (std::size_t i = 1; i < parts.size(); ++i) step.words.push_back(unescaped(parts[i]));
        schedule.push_back(std::move(step));
    }
    return schedule;
}

} // namespace tarnwell::testing::convergence
