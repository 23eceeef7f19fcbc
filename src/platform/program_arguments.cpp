#include "platform/program_arguments.hpp"

#include "base/utf8.hpp"

namespace corvanta::platform {

char** ProgramArguments::argv() {
    // Rebuilt on each call: a moved-from vector of short strings does not
    // keep their bytes where the old pointers pointed.
    pointers_.clear();
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

ProgramArguments arguments_from_utf16(std::span<const std::u16string_view> args) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (auto arg : args) {
        auto text = base::utf16_to_utf8(arg);
        texts.push_back(text ? std::move(*text) : base::utf16_to_utf8_lossy(arg) + "\xff");
    }
    return ProgramArguments(std::move(texts));
}

}  // namespace corvanta::platform
