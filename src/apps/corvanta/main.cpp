#include "apps/corvanta/entry.hpp"

#ifdef _WIN32
#include <string>
#include <vector>

#include "base/utf8.hpp"

// The arguments as UTF-16, handed on as UTF-8 like on every other system.
// An argument that is not valid UTF-16 keeps a byte that is not UTF-8
// either, so the parser refuses it as it would elsewhere.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::u16string_view w(reinterpret_cast<const char16_t*>(argv[i]));
        auto text = corvanta::base::utf16_to_utf8(w);
        args.push_back(text ? *text : corvanta::base::utf16_to_utf8_lossy(w) + "\xff");
    }
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return corvanta::apps::cli::cli_main(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return corvanta::apps::cli::cli_main(argc, argv); }
#endif
