/*
 * Reads JSON text in one hand-written pass for the common plain case, and falls back to nlohmann's
 * parser whenever that pass gives up, so each public function gives the result nlohmann's parser
 * would give. FastReader walks a pointer over the caller's bytes, and each method that reads a
 * value leaves p_ just past it on success. Container loops rely on afterElement setting closed_ to
 * know when to stop. parse() and topLevel() rerun the whole text through nlohmann on any failure,
 * and parseMembers() reruns it through MemberCollector's event callbacks. flatObjects() has no
 * fallback.
 */
#include "Client/JSONReader.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "State/SharedModels.hpp"

namespace tarnwell::json_reader {

namespace {

using json = nlohmann::json;

// Reads the JSON text of a plain answer in one pass. Every function returns
// false when the text is not JSON or holds something left to nlohmann's
// parser (see the header); the caller then asks that parser. What it
// accepts, nlohmann's parser accepts too, with the same value.
class FastReader {
public:
    // p_ and end_ view the caller's bytes without copying, so the text must outlive the reader and
    // every string_view it hands out.
    explicit FastReader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    // Skips a byte-order mark at the very start, as nlohmann's parser does.
    bool begin() {
        // A leading 0xEF must begin the full three-byte mark; a partial mark returns false, so
        // nlohmann's parser gives the verdict.
        if (p_ != end_ && *p_ == 0xEF) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
            p_ += 3;
        }
        return true;
    }

    // Only white space is left.
    bool finished() {
        skipSpace();
        return p_ == end_;
    }

    // Skips white space first, so callers see the next meaningful byte. A 0 at the end matches no
    // case in the switches below, so an empty or truncated text falls to scalar(), which fails.
    unsigned char peek() {
        skipSpace();
        return p_ == end_ ? 0 : *p_;
    }

    // Checks the value's syntax and moves past it without building anything; the string and scalar
    // branches read into throwaway locals. depth counts the containers already open around this
    // value.
    bool skipValue(int depth) {
        switch (peek()) {
        case '{': return skipContainer<'{', '}'>(depth);
        case '[': return skipContainer<'[', ']'>(depth);
        case '"': {
            std::string_view raw;
            bool escaped = false;
            return string(raw, escaped);
        }
        default: {
            json ignored;
            return scalar(ignored);
        }
        }
    }

    bool value(json& out, int depth) {
        switch (peek()) {
        case '{': {
            // depth counts enclosing containers, e.g. with value(document, 0) on 129 nested
            // arrays, the last '[' raises depth to 129 > 128 and the whole text goes to nlohmann.
            if (++depth > maximumDepth) return false;
            ++p_;
            out = json::object();
            if (peek() == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                std::string_view key;
                // A key with an escape fails here and leaves the text to nlohmann, which decodes
                // it.
                if (!memberKey(key)) return false;
                json member;
                if (!value(member, depth)) return false;
                // A key seen twice overwrites the earlier member, so the last value wins.
                out[std::string(key)] = std::move(member);
                if (!afterElement('}')) return false;
                // afterElement consumed either ',' (the loop reads the next key) or '}' (closed_
                // is set).
                if (closed_) return true;
            }
        }
        case '[': {
            if (++depth > maximumDepth) return false;
            ++p_;
            out = json::array();
            if (peek() == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                json element;
                if (!value(element, depth)) return false;
                out.push_back(std::move(element));
                if (!afterElement(']')) return false;
                if (closed_) return true;
            }
        }
        case '"': {
            // start points at the opening quote, so start..p_ after string() covers the whole
            // quoted token for the fallback below.
            const unsigned char* start = p_;
            std::string_view raw;
            bool escaped = false;
            if (!string(raw, escaped)) return false;
            if (!escaped) {
                out = std::string(raw);
                return true;
            }
            // Escapes are rare in the backend's answers: nlohmann decodes them.
            out = json::parse(start, p_, nullptr, false);
            return !out.is_discarded();
        }
        default:
            return scalar(out);
        }
    }

    // The members `keys` and "message" of the object that begins here, each
    // container among them empty.
    bool members(json& out, std::initializer_list<std::string_view> keys) {
        // The caller has already peeked '{'. The depth 1 passed below counts this object as the
        // one open container.
        ++p_; // '{'
        out = json::object();
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (!memberKey(key)) return false;
            // "message" is always kept, so throwIfErrorEnvelope can still find an error envelope
            // in the reduced document.
            const bool wanted = key == "message" || std::find(keys.begin(), keys.end(), key) != keys.end();
            if (!wanted) {
                if (!skipValue(1)) return false;
            } else {
                const unsigned char next = peek();
                json member;
                // A wanted container is still checked in full, but it is kept only as an empty
                // object or array of the same kind.
                if (next == '{' || next == '[') {
                    if (!skipValue(1)) return false;
                    member = next == '{' ? json::object() : json::array();
                } else if (!value(member, 1)) {
                    return false;
                }
                out[std::string(key)] = std::move(member);
            }
            if (!afterElement('}')) return false;
            if (closed_) return true;
        }
    }

    // The array of flat objects that begins here.
    bool flatObjects(std::vector<FlatObject>& out) {
        // Anything but an array fails, including a top-level object or scalar, and there is no
        // nlohmann fallback for this form.
        if (peek() != '[') return false;
        ++p_;
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (peek() != '{') return false;
            ++p_;
            // The object is appended before its members are read. On any failure flatObjects()
            // returns none, so a half-filled entry is never handed out.
            FlatObject& object = out.emplace_back();
            // Room for twelve members up front; more still fit.
            object.reserve(12);
            if (peek() == '}') {
                ++p_;
            } else {
                for (;;) {
                    std::string_view key;
                    if (!memberKey(key)) return false;
                    FlatValue value;
                    if (!flatValue(value)) return false;
                    // Members stay in text order and a repeated key appears twice. Both key and
                    // value.text view the input bytes.
                    object.emplace_back(key, value);
                    if (!afterElement('}')) return false;
                    if (closed_) break;
                }
            }
            // After the object's '}' comes either ',' or the array's ']'.
            if (!afterElement(']')) return false;
            if (closed_) return true;
        }
    }

private:
    // Counts open containers with the top level included, so value(document, 0) allows 128 levels.
    static constexpr int maximumDepth = 128;

    // A member's key without escapes, and the colon after it.
    bool memberKey(std::string_view& key) {
        if (peek() != '"') return false;
        bool escaped = false;
        if (!string(key, escaped) || escaped || peek() != ':') return false;
        ++p_;
        return true;
    }

    // Only a string without escapes or a scalar fits; a nested container fails at once. scalar()
    // yields only a boolean, null or an integer, so the last branch reads an integer whose at most
    // 18 digits fit in int64.
    bool flatValue(FlatValue& out) {
        const unsigned char next = peek();
        if (next == '"') {
            bool escaped = false;
            out.kind = FlatValue::Kind::string;
            return string(out.text, escaped) && !escaped;
        }
        if (next == '{' || next == '[') return false;
        json value;
        if (!scalar(value)) return false;
        if (value.is_boolean()) {
            out.kind = FlatValue::Kind::boolean;
            out.boolean = value.get<bool>();
        } else if (value.is_null()) {
            out.kind = FlatValue::Kind::null;
        } else {
            out.kind = FlatValue::Kind::integer;
            out.integer = value.get<std::int64_t>();
        }
        return true;
    }

    // Only the four JSON white-space bytes count. A form feed or any other byte ends the skip and
    // then fails as a value.
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // After an element of a container: a comma (then more) or the closing
    // character, which sets closed_.
    bool afterElement(unsigned char close) {
        // closed_ is overwritten on every call, so callers test it straight after, before any
        // nested container's afterElement resets it.
        const unsigned char next = peek();
        closed_ = next == close;
        if (closed_ || next == ',') {
            ++p_;
            return true;
        }
        return false;
    }

    template <unsigned char Open, unsigned char Close>
    bool skipContainer(int depth) {
        // Same depth rule as value(). Object keys here may hold escapes, since they are only
        // skipped.
        if (++depth > maximumDepth) return false;
        ++p_;
        if (peek() == Close) {
            ++p_;
            return true;
        }
        for (;;) {
            if constexpr (Open == '{') {
                if (peek() != '"') return false;
                std::string_view key;
                bool escaped = false;
                if (!string(key, escaped) || peek() != ':') return false;
                ++p_;
            }
            if (!skipValue(depth)) return false;
            if (!afterElement(Close)) return false;
            if (closed_) return true;
        }
    }

    static bool isHex(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // Expects a byte that passed isHex; |0x20 lowercases a letter, e.g. 'C' (0x43) becomes 'c' and
    // gives 12.
    static unsigned hexValue(unsigned char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    }

    // The string that begins here: its bytes between the quotes, and whether
    // it holds an escape. Control characters, bad escapes and bytes that are
    // not UTF-8 fail; so does an escaped surrogate (left to nlohmann).
    bool string(std::string_view& raw, bool& escaped) {
        // ++p_ steps over the opening quote; raw excludes both quotes.
        const unsigned char* start = ++p_;
        escaped = false;
        while (p_ != end_) {
            const unsigned char c = *p_;
            if (c == '"') {
                raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            // Raw bytes below 0x20, a literal newline among them, may not appear inside a JSON
            // string.
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                // A backslash needs at least one more byte, so a text ending in one fails.
                if (end_ - p_ < 2) return false;
                switch (p_[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    p_ += 2;
                    continue;
                case 'u': {
                    if (end_ - p_ < 6 || !isHex(p_[2]) || !isHex(p_[3]) || !isHex(p_[4]) || !isHex(p_[5])) return false;
                    const unsigned code = (hexValue(p_[2]) << 12) | (hexValue(p_[3]) << 8) | (hexValue(p_[4]) << 4) |
                                          hexValue(p_[5]);
                    // Surrogate halves, paired or not, are left to nlohmann, which combines or
                    // rejects them.
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    p_ += 6;
                    continue;
                }
                default:
                    return false;
                }
            }
            if (c < 0x80) {
                ++p_;
                continue;
            }
            // A run of bytes of multi-byte sequences, which no quote,
            // backslash or control character can split.
            const unsigned char* run = p_;
            while (p_ != end_ && *p_ >= 0x80) ++p_;
            // An invalid or truncated multi-byte sequence fails the fast read; nlohmann's parser
            // then gives the verdict.
            if (!isValidUTF8(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run)))) {
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }

    // Compares the whole word at p_, so "tru" at the end of the text fails the length check.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // true, false, null, or an integer of at most 18 digits (which any
    // 64-bit integer holds); other numbers are left to nlohmann.
    bool scalar(json& out) {
        // An empty remainder fails, e.g. a text that ends right after "[1,".
        if (p_ == end_) return false;
        switch (*p_) {
        case 't':
            // out is set before the spelling is checked; on failure the caller does not use it.
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            break;
        }
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const unsigned char* digits = p_;
        std::uint64_t magnitude = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            magnitude = magnitude * 10 + (*p_ - '0');
            ++p_;
        }
        const std::ptrdiff_t count = p_ - digits;
        // At most 18 digits, so magnitude never exceeds 999,999,999,999,999,999 and fits int64
        // even negated; more digits go to nlohmann. A leading zero such as 012 fails too, as does
        // a lone '-'.
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        // A fraction or exponent means a floating-point number, left to nlohmann. Other trailing
        // bytes are caught by the caller's next separator check.
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (negative) {
            out = -static_cast<std::int64_t>(magnitude);
        } else {
            // A non-negative number is stored as unsigned and a negative one as signed, as
            // nlohmann's parser stores them, so both paths give equal values.
            out = magnitude;
        }
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    // Set by afterElement: true when the last separator read was the container's closing byte.
    bool closed_ = false;
};

// Collects the chosen members from nlohmann's parser events: the fallback of
// parseMembers() for what FastReader leaves to nlohmann.
class MemberCollector {
public:
    // keys_ views the caller's initializer list, which lives only as long as the parseMembers()
    // call that makes this collector.
    explicit MemberCollector(std::initializer_list<std::string_view> keys) : keys_(keys) {}

    // The reduced document. It is filled as events arrive and then moved out by parseMembers().
    json result;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
    bool string(json::string_t& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t&) { return true; } // never produced from JSON text
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        // Only keys of the top-level object choose. Keys of nested objects leave wanted_ as it was
        // set for their enclosing member.
        if (depth_ == 1) {
            wanted_ = std::find(keys_.begin(), keys_.end(), name) != keys_.end() || name == "message";
            if (wanted_) {
                key_ = std::move(name);
            }
        }
        return true;
    }
    // Returning false stops sax_parse, which then reports failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Where the value that just began goes, if anywhere.
    json* slot() {
        // Depth 0 is the top-level value itself: a scalar lands in result whole, and a container
        // lands as an empty one.
        if (depth_ == 0) {
            return &result;
        }
        // Only direct members of a top-level object are kept. A top-level array's elements are at
        // depth 1, but result is not an object, so the array stays empty. A repeated key writes
        // the same slot again, keeping the last value.
        if (depth_ == 1 && wanted_ && result.is_object()) {
            return &result[key_];
        }
        return nullptr;
    }
    bool scalar(json value) {
        if (json* target = slot()) {
            *target = std::move(value);
        }
        return true;
    }
    bool open(json::value_t kind) {
        if (json* target = slot()) {
            *target = json(kind);
        }
        // Counted after the slot is chosen, so the container's own children are one level deeper
        // and find no slot unless this was the top level.
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::initializer_list<std::string_view> keys_;
    std::size_t depth_ = 0;
    bool wanted_ = false;
    std::string key_;
};

} // namespace

// Tries the fast reader first. On any failure the whole text goes to nlohmann, which gives either
// the same value or its verdict that the text is not JSON.
std::optional<json> parse(std::string_view text) {
    FastReader reader(text);
    json document;
    // finished() rejects trailing bytes other than white space, e.g. "{} x".
    if (reader.begin() && reader.value(document, 0) && reader.finished()) {
        return document;
    }
    document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    return document;
}

TopLevel topLevel(std::string_view text) {
    FastReader reader(text);
    if (reader.begin()) {
        // Taken before skipValue moves past the value, so first is the value's opening byte.
        const unsigned char first = reader.peek();
        if (reader.skipValue(0) && reader.finished()) {
            return first == '{' ? TopLevel::object : first == '[' ? TopLevel::array : TopLevel::other;
        }
    }
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return TopLevel::notJSON;
    return document.is_object() ? TopLevel::object : document.is_array() ? TopLevel::array : TopLevel::other;
}

// No fallback: none for any text FastReader can't read as rows, even valid JSON such as an escaped
// string or a float.
std::optional<std::vector<FlatObject>> flatObjects(std::string_view text) {
    FastReader reader(text);
    std::vector<FlatObject> objects;
    if (reader.begin() && reader.flatObjects(objects) && reader.finished()) {
        return objects;
    }
    return std::nullopt;
}

std::optional<json> parseMembers(std::string_view text, std::initializer_list<std::string_view> keys) {
    FastReader reader(text);
    if (reader.begin()) {
        json document;
        const unsigned char first = reader.peek();
        bool read = false;
        if (first == '{') {
            read = reader.members(document, keys);
        } else if (first == '[') {
            // A top-level array is only checked, then reported as empty.
            read = reader.skipValue(0);
            document = json::array();
        } else {
            read = reader.value(document, 0);
        }
        if (read && reader.finished()) return document;
    }
    // The fallback reads the whole text again from the start with nlohmann's event parser.
    MemberCollector collector(keys);
    if (!json::sax_parse(text, &collector)) {
        return std::nullopt;
    }
    return std::move(collector.result);
}

} // namespace tarnwell::json_reader
