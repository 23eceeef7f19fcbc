/*
 * Builds JSON text by appending to one string, deciding on the comma at the moment each value
 * starts. Keys, scalars and opening brackets pass through separate(), which reads a stack with one
 * flag per open container and a flag that a key was just written. Calls must nest as the JSON
 * does: a key before each object member, and a matching end for each begin.
 */
#include "base/json_text.hpp"

#include <cassert>
#include <utility>

#include "base/json_writer.hpp"

namespace corvanta::base::json {

// Scalars are written by nlohmann-json itself, so that texts and numbers come
// out exactly as dump() writes them inside a larger value.

void TextWriter::separate() {
    // The value after a key belongs to the same member and takes no comma: in {"a":1,"b":2} the
    // comma comes from key("b"), not from value(2).
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
}

TextWriter& TextWriter::scalar(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

TextWriter& TextWriter::open(char bracket) {
    separate();
    out_ += bracket;
    has_member_.push_back(false);
    return *this;
}

TextWriter& TextWriter::close(char bracket) {
    assert(!has_member_.empty() && !after_key_);
    has_member_.pop_back();
    out_ += bracket;
    return *this;
}

TextWriter& TextWriter::begin_object() { return open('{'); }
TextWriter& TextWriter::end_object() { return close('}'); }
TextWriter& TextWriter::begin_array() { return open('['); }
TextWriter& TextWriter::end_array() { return close(']'); }

TextWriter& TextWriter::key(std::string_view key) {
    scalar(dump(nlohmann::json(std::string(key))));
    out_ += ':';
    after_key_ = true;
    return *this;
}

TextWriter& TextWriter::null() { return scalar("null"); }
TextWriter& TextWriter::value(bool v) { return scalar(v ? "true" : "false"); }
TextWriter& TextWriter::value(double v) { return scalar(dump(to_value(v))); }
TextWriter& TextWriter::value(std::string_view v) { return scalar(dump(nlohmann::json(std::string(v)))); }
TextWriter& TextWriter::signed_value(std::int64_t v) { return scalar(dump(nlohmann::json(v))); }
TextWriter& TextWriter::unsigned_value(std::uint64_t v) { return scalar(dump(nlohmann::json(v))); }

std::string TextWriter::take() {
    has_member_.clear();
    after_key_ = false;
    return std::exchange(out_, {});
}

}  // namespace corvanta::base::json
