#include "base/json_text.hpp"

#include <cassert>
#include <utility>

#include "base/json_writer.hpp"

namespace corvanta::base::json {

// Scalars are written by nlohmann-json itself, so that texts and numbers come
// out exactly as dump() writes them inside a larger value.

void TextWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
}

TextWriter& TextWriter::begin_object() {
    separate();
    out_ += '{';
    has_member_.push_back(false);
    return *this;
}

TextWriter& TextWriter::end_object() {
    assert(!has_member_.empty() && !after_key_);
    has_member_.pop_back();
    out_ += '}';
    return *this;
}

TextWriter& TextWriter::begin_array() {
    separate();
    out_ += '[';
    has_member_.push_back(false);
    return *this;
}

TextWriter& TextWriter::end_array() {
    assert(!has_member_.empty() && !after_key_);
    has_member_.pop_back();
    out_ += ']';
    return *this;
}

TextWriter& TextWriter::key(std::string_view key) {
    separate();
    out_ += dump(nlohmann::json(std::string(key)));
    out_ += ':';
    after_key_ = true;
    return *this;
}

TextWriter& TextWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

TextWriter& TextWriter::value(bool v) {
    separate();
    out_ += v ? "true" : "false";
    return *this;
}

TextWriter& TextWriter::value(double v) {
    separate();
    out_ += dump(to_value(v));
    return *this;
}

TextWriter& TextWriter::value(std::string_view v) {
    separate();
    out_ += dump(nlohmann::json(std::string(v)));
    return *this;
}

TextWriter& TextWriter::signed_value(std::int64_t v) {
    separate();
    out_ += dump(nlohmann::json(v));
    return *this;
}

TextWriter& TextWriter::unsigned_value(std::uint64_t v) {
    separate();
    out_ += dump(nlohmann::json(v));
    return *this;
}

std::string TextWriter::take() {
    has_member_.clear();
    after_key_ = false;
    return std::exchange(out_, {});
}

}  // namespace corvanta::base::json
