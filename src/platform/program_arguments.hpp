// Program arguments as UTF-8, the form every program's command-line parser
// takes. Windows hands a program its arguments as UTF-16 (through `wmain`),
// other systems as the bytes the user typed; each program's entry file turns
// what it receives into this one form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::platform {

class ProgramArguments {
public:
    explicit ProgramArguments(std::vector<std::string> texts) : texts_(std::move(texts)) {}

    const std::vector<std::string>& texts() const { return texts_; }
    int argc() const { return static_cast<int>(texts_.size()); }
    // The texts as `main` receives them: argc() pointers and a null pointer,
    // valid while this object lives and is not changed.
    char** argv();

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// UTF-16 arguments as UTF-8. An argument that is not valid UTF-16 (an
// unpaired surrogate) is converted with U+FFFD and gets a byte that is not
// UTF-8 either (0xFF) appended, so the parser refuses it as it refuses
// undecodable bytes elsewhere instead of acting on a changed text.
ProgramArguments arguments_from_utf16(std::span<const std::u16string_view> args);

// The arguments that `wmain` receives. Only the Windows build defines it:
// there wchar_t holds UTF-16; elsewhere `main`'s arguments are used as they
// are.
ProgramArguments arguments_from_wmain(int argc, wchar_t** argv);

}  // namespace corvanta::platform
