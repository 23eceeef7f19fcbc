/*
 * Computes a file's SHA-256 with the Windows CNG library and returns it as uppercase hex. The file
 * is read in blocks that feed one running hash, so memory use does not grow with its size. Any
 * failing call ends the work with an error, and destructors release the handles.
 */
#include "platform/file_hash.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {
namespace {

// The algorithm provider and the hash object, released on every path.
struct Sha256 {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Sha256() {
        // The hash goes before the provider it was created from.
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

base::Error bcrypt_error(const char* call, NTSTATUS status) {
    return base::Error(fmt::format("{} failed (status 0x{:08X})", call, static_cast<unsigned long>(status)));
}

}  // namespace

base::Result<std::string> file_sha256(const std::filesystem::path& path) {
    // Sharing only reads keeps writers out while the hash runs; a file already open for writing
    // fails here.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_win32_error();
    struct CloseFile {
        HANDLE h;
        ~CloseFile() { ::CloseHandle(h); }
    } closer{file};

    Sha256 s;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (status < 0) return bcrypt_error("BCryptOpenAlgorithmProvider", status);
    status = ::BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0);
    if (status < 0) return bcrypt_error("BCryptCreateHash", status);
    std::vector<UCHAR> chunk(65536);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return last_win32_error();
        // A successful read of zero bytes marks the end. An empty file gets the hash of no data.
        if (got == 0) break;
        status = ::BCryptHashData(s.hash, chunk.data(), got, 0);
        if (status < 0) return bcrypt_error("BCryptHashData", status);
    }
    std::array<UCHAR, 32> digest{};
    status = ::BCryptFinishHash(s.hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (status < 0) return bcrypt_error("BCryptFinishHash", status);
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0A becomes "0A", and the result has 64 characters.
    for (auto b : digest) hex += fmt::format("{:02X}", b);
    return hex;
}

}  // namespace corvanta::platform
