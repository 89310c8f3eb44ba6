/*
 * Turns an nlohmann::json value into JSON text by appending to a single string. write() starts
 * writeValue at level 0 with no key. writeValue recurses into arrays and objects, passing level+1
 * for indentation and passing down the key of the nearest enclosing member. Every string and key
 * goes through writeString, which checks UTF-8 and throws JSONEncodingError before it writes
 * anything. appendString exposes that same string writer to callers that build their own text.
 */
#include "State/JSONWriter.hpp"

#include "State/SharedModels.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tarnwell {

namespace {

// `key` names the member the text belongs to, for the error; none for the
// elements of a top-level array.
void writeString(std::string& out, std::string_view text, const std::string* key) {
    // The check runs before any append, so a throw leaves `out` unchanged. A key that is itself
    // invalid UTF-8 is shown as "?" in the message.
    if (!isValidUTF8(text)) {
        throw JSONEncodingError(key ? "The value of \"" + (isValidUTF8(*key) ? *key : std::string("?")) +
                                          "\" is not valid UTF-8 text and can't be written as JSON"
                                    : std::string("A text that is not valid UTF-8 can't be written as JSON"));
    }
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Runs of characters that stand for themselves are copied whole.
    std::size_t run = 0;
    // Bytes of 0x20 or more are written raw unless they are '"', '\\' or '/'. Every byte of a
    // multibyte UTF-8 sequence is 0x80 or more, so non-ASCII text passes through unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '/': escape = "\\/"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
            if (c >= 0x20) continue;
        }
        // Flushes the pending run before writing the escape. For "a/b": at i=1 this appends "a",
        // then "\/" is written and run becomes 2, and the final append adds "b", giving "a\/b".
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (escape) {
            out += escape;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void writeValue(std::string& out, const nlohmann::json& value, const JSONWriteOptions& options, int level,
                const std::string* key) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::null: out += "null"; return;
    case value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    // Floats use the library's own number formatting; integers above are written exactly by
    // std::to_string.
    case value_t::number_float: out += value.dump(); return;
    case value_t::string: writeString(out, value.get_ref<const std::string&>(), key); return;
    case value_t::array: {
        out.push_back('[');
        if (options.prettyPrinted) {
            // With pretty printing, an empty array still gets this newline and the closing one
            // below, with nothing between them.
            out.push_back('\n');
        }
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += options.prettyPrinted ? ",\n" : ",";
            }
            first = false;
            if (options.prettyPrinted) {
                indent(out, level + 1);
            }
            // The key is passed on unchanged, so a bad string inside an array names the member
            // that holds the array.
            writeValue(out, element, options, level + 1, key);
        }
        if (options.prettyPrinted) {
            out.push_back('\n');
            indent(out, level);
        }
        out.push_back(']');
        return;
    }
    case value_t::object: {
        std::vector<const std::string*> keys;
        std::vector<const nlohmann::json*> values;
        for (auto it = value.begin(); it != value.end(); ++it) {
            keys.push_back(&it.key());
            values.push_back(&it.value());
        }
        std::vector<std::size_t> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        if (options.sortedKeys) {
            // Keys within one object are distinct, so an unstable sort still gives one fixed
            // order. Without sortedKeys, keys keep the object's own iteration order.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *keys[a] < *keys[b]; });
        }
        out.push_back('{');
        if (options.prettyPrinted) {
            out.push_back('\n');
        }
        bool first = true;
        for (std::size_t index : order) {
            if (!first) {
                out += options.prettyPrinted ? ",\n" : ",";
            }
            first = false;
            if (options.prettyPrinted) {
                indent(out, level + 1);
            }
            // This throws a message about the key itself, rather than the message writeString
            // would give about a member's value.
            if (!isValidUTF8(*keys[index])) {
                throw JSONEncodingError("A key that is not valid UTF-8 can't be written as JSON");
            }
            writeString(out, *keys[index], keys[index]);
            out += options.prettyPrinted ? " : " : ":";
            writeValue(out, *values[index], options, level + 1, keys[index]);
        }
        if (options.prettyPrinted) {
            out.push_back('\n');
            indent(out, level);
        }
        out.push_back('}');
        return;
    }
    // Binary and discarded values have no JSON form and are written as null.
    case value_t::binary:
    case value_t::discarded:
        out += "null";
        return;
    }
}

} // namespace

void JSONWriter::appendString(std::string& out, std::string_view text, const std::string* key) {
    writeString(out, text, key);
}

std::string JSONWriter::write(const nlohmann::json& value, JSONWriteOptions options) {
    // The result is built in a local string, so a throw partway through returns no partial text.
    std::string out;
    writeValue(out, value, options, 0, nullptr);
    return out;
}

} // namespace tarnwell
