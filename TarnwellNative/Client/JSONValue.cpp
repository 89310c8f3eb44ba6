/*
 * Builds and writes request bodies. Each JSONValue holds one alternative of a variant whose index
 * is its Kind. A body can be turned into an nlohmann object, or written straight to compact text
 * by appendObject and appendTo, which recurse through nested objects.
 */
#include "Client/JSONValue.hpp"

#include <string_view>
#include <utility>

#include "State/JSONWriter.hpp"
#include "State/SharedModels.hpp"

namespace tarnwell {

// Each factory's in_place_index must match both the variant's alternative order and the Kind
// enumerators, since kind() casts the index.
JSONValue JSONValue::string(std::string value) { return JSONValue(std::in_place_index<0>, std::move(value)); }
JSONValue JSONValue::int64(std::int64_t value) { return JSONValue(std::in_place_index<1>, value); }
JSONValue JSONValue::boolean(bool value) { return JSONValue(std::in_place_index<2>, value); }
JSONValue JSONValue::object(JSONObject value) { return JSONValue(std::in_place_index<3>, std::move(value)); }
JSONValue JSONValue::null() { return JSONValue(std::in_place_index<4>, Null{}); }

nlohmann::json JSONValue::toJSON() const {
    switch (kind()) {
    case Kind::string:
        return std::get<0>(storage_);
    case Kind::int64:
        return std::get<1>(storage_);
    case Kind::boolean:
        return std::get<2>(storage_);
    case Kind::object:
        return tarnwell::toJSON(std::get<3>(storage_));
    case Kind::null:
        break;
    }
    return nullptr;
}

namespace {

// Walks the map in its sorted key order. A key that is not valid UTF-8 throws before anything of
// its member is written, though earlier members are already in out.
void appendObject(std::string& out, const JSONObject& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out.push_back(',');
        first = false;
        if (!isValidUTF8(key)) {
            throw JSONEncodingError("A key that is not valid UTF-8 can't be written as JSON");
        }
        JSONWriter::appendString(out, key, &key);
        out.push_back(':');
        // The member's key is passed down, so an encoding error in a string value or inside a
        // nested object names its member.
        value.appendTo(out, key);
    }
    out.push_back('}');
}

} // namespace

void JSONValue::appendTo(std::string& out, const std::string& key) const {
    switch (kind()) {
    case Kind::string:
        JSONWriter::appendString(out, std::get<0>(storage_), &key);
        return;
    case Kind::int64:
        out += std::to_string(std::get<1>(storage_));
        return;
    case Kind::boolean:
        out += std::get<2>(storage_) ? "true" : "false";
        return;
    case Kind::object:
        appendObject(out, std::get<3>(storage_));
        return;
    case Kind::null:
        break;
    }
    out += "null";
}

std::string writeJSON(const JSONObject& body) {
    std::string out;
    out.reserve(256);
    appendObject(out, body);
    return out;
}

// Compares both alternative and content; Null's operator== lets two nulls compare equal.
bool operator==(const JSONValue& a, const JSONValue& b) { return a.storage_ == b.storage_; }

nlohmann::json toJSON(const JSONObject& body) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : body) {
        object[key] = value.toJSON();
    }
    return object;
}

} // namespace tarnwell
