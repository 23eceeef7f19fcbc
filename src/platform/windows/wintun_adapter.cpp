// The Windows capture adapter through the Wintun driver's library, loaded at
// run time from the path the engine located. The library, the adapter and the
// session are reference-counted: a session keeps its adapter and the library
// alive, and the library is unloaded after the last of them is released.
#include "platform/tun_adapter.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {
namespace {

using base::Error;
using base::Result;

// This is a pointer to the logger function, so each use calls it as lg().
constexpr auto lg = &base::log::logger_of<"corvanta_core::wintun_adapter">;

// The library's documented C interface.
using WintunAdapterHandle = struct WintunAdapter*;
using WintunSessionHandle = struct WintunSession*;
using WintunLoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, LPCWSTR message);

using CreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);
using OpenAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name);
using GetAdapterLuidFn = void(WINAPI*)(WintunAdapterHandle adapter, NET_LUID* luid);
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
using DeleteDriverFn = BOOL(WINAPI*)();
using SetLoggerFn = void(WINAPI*)(WintunLoggerCallback logger);
using StartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(WintunSessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* packet_size);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD packet_size);
using SendPacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);

// Owns the loaded module and the function pointers found in it. The pointers are valid only while
// the module is loaded, so whoever calls through them must hold a shared_ptr to this object.
class WintunLibrary {
public:
    static Result<std::shared_ptr<WintunLibrary>> load(const std::string& path) {
        HMODULE module = ::LoadLibraryW(widen(path).c_str());
        if (module == nullptr) return last_win32_error();
        // Ownership starts before binding, so that a missing export unloads the module when lib
        // goes out of scope. The private constructor rules out make_shared.
        auto lib = std::shared_ptr<WintunLibrary>(new WintunLibrary(module));
        if (auto bound = lib->bind(); !bound) return std::move(bound).error();
        return lib;
    }
    ~WintunLibrary() { ::FreeLibrary(module_); }

    // All pointers are null until bind has run. load returns the object only when every one was
    // found, so callers need no null checks.
    CreateAdapterFn create_adapter = nullptr;
    CloseAdapterFn close_adapter = nullptr;
    OpenAdapterFn open_adapter = nullptr;
    GetAdapterLuidFn get_adapter_luid = nullptr;
    GetRunningDriverVersionFn get_running_driver_version = nullptr;
    DeleteDriverFn delete_driver = nullptr;
    SetLoggerFn set_logger = nullptr;
    StartSessionFn start_session = nullptr;
    EndSessionFn end_session = nullptr;
    GetReadWaitEventFn get_read_wait_event = nullptr;
    ReceivePacketFn receive_packet = nullptr;
    ReleaseReceivePacketFn release_receive_packet = nullptr;
    AllocateSendPacketFn allocate_send_packet = nullptr;
    SendPacketFn send_packet = nullptr;

private:
    explicit WintunLibrary(HMODULE module) : module_(module) {}

    // Looks up one export and stores it as the type of the given pointer. The compiler cannot
    // check that type against the library, so the declarations above must match the exported
    // functions, calling convention included.
    template <class F>
    base::VoidResult bind_one(F& fn, const char* name) {
        FARPROC p = ::GetProcAddress(module_, name);
        if (p == nullptr) return last_win32_error().context(fmt::format("缺少导出函数 {}", name));
        fn = reinterpret_cast<F>(reinterpret_cast<void*>(p));
        return base::ok();
    }

    // Stops at the first missing name, and that name ends up in the error text.
    base::VoidResult bind() {
        CV_TRY(bind_one(create_adapter, "WintunCreateAdapter"));
        CV_TRY(bind_one(close_adapter, "WintunCloseAdapter"));
        CV_TRY(bind_one(open_adapter, "WintunOpenAdapter"));
        CV_TRY(bind_one(get_adapter_luid, "WintunGetAdapterLUID"));
        CV_TRY(bind_one(get_running_driver_version, "WintunGetRunningDriverVersion"));
        CV_TRY(bind_one(delete_driver, "WintunDeleteDriver"));
        CV_TRY(bind_one(set_logger, "WintunSetLogger"));
        CV_TRY(bind_one(start_session, "WintunStartSession"));
        CV_TRY(bind_one(end_session, "WintunEndSession"));
        CV_TRY(bind_one(get_read_wait_event, "WintunGetReadWaitEvent"));
        CV_TRY(bind_one(receive_packet, "WintunReceivePacket"));
        CV_TRY(bind_one(release_receive_packet, "WintunReleaseReceivePacket"));
        CV_TRY(bind_one(allocate_send_packet, "WintunAllocateSendPacket"));
        CV_TRY(bind_one(send_packet, "WintunSendPacket"));
        return base::ok();
    }

    HMODULE module_;
};

// Owns one adapter handle. Closing it removes the adapter from the system if this handle came from
// create_adapter.
class WintunTunAdapter final : public TunAdapter {
public:
    WintunTunAdapter(std::shared_ptr<WintunLibrary> lib, WintunAdapterHandle handle, std::string name)
        : lib_(std::move(lib)), handle_(handle), name_(std::move(name)) {}
    // The destructor body runs before lib_ is released, so the library is still loaded for this
    // call.
    ~WintunTunAdapter() override { lib_->close_adapter(handle_); }
    const std::string& name() const override { return name_; }
    // Looked up afresh on each call through the adapter's LUID. 0 means the lookup failed, as no
    // interface has that index.
    std::uint32_t interface_index() const override {
        NET_LUID luid{};
        lib_->get_adapter_luid(handle_, &luid);
        NET_IFINDEX index = 0;
        if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
        return static_cast<std::uint32_t>(index);
    }
    WintunAdapterHandle handle() const { return handle_; }
    const std::shared_ptr<WintunLibrary>& library() const { return lib_; }

private:
    std::shared_ptr<WintunLibrary> lib_;
    WintunAdapterHandle handle_;
    std::string name_;
};

// One running packet session. receive takes packets from the driver's ring or sleeps until there
// is one, receive_ready picks up further packets without waiting, send writes to the other ring,
// and stop wakes a sleeping receive from another thread. No call may still be running when the
// object is destroyed.
class WintunTunSession final : public TunSession {
public:
    WintunTunSession(std::shared_ptr<WintunTunAdapter> adapter, WintunSessionHandle session, HANDLE stop_event)
        : adapter_(std::move(adapter)), lib_(adapter_->library()), session_(session), stop_event_(stop_event) {}
    ~WintunTunSession() override {
        // The session has to end before its adapter is closed. The members, and with them possibly
        // the adapter and the library, are released only after this body.
        lib_->end_session(session_);
        ::CloseHandle(stop_event_);
    }

    // Blocks until a packet, a stop or an error. An empty optional means stopped; an error means
    // the ring or the wait failed.
    Result<std::optional<std::vector<std::uint8_t>>> receive() override {
        // The read event belongs to the session and must not be closed here. Its place before the
        // stop event decides how the wait result is read below.
        HANDLE wait[2] = {lib_->get_read_wait_event(session_), stop_event_};
        for (;;) {
            // Checked on every turn, because with both events set the wait reports the lower
            // index, the read event. The stop is then noticed here, even while packets keep
            // coming.
            if (stopped_.load()) return std::optional<std::vector<std::uint8_t>>();
            DWORD size = 0;
            BYTE* packet = lib_->receive_packet(session_, &size);
            if (packet != nullptr) {
                // The packet lies in the ring's own memory, which is valid only until it is
                // released, so it is copied first. Packets kept unreleased would fill the ring.
                std::vector<std::uint8_t> copy(packet, packet + size);
                lib_->release_receive_packet(session_, packet);
                return std::optional<std::vector<std::uint8_t>>(std::move(copy));
            }
            DWORD err = ::GetLastError();
            // ERROR_NO_MORE_ITEMS just means the ring is empty and is the one case worth waiting
            // for; other codes end the read.
            if (err != ERROR_NO_MORE_ITEMS) return win32_error(err).context("读取 Wintun 数据包失败");
            DWORD w = ::WaitForMultipleObjects(2, wait, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0 + 1) return std::optional<std::vector<std::uint8_t>>();
            if (w != WAIT_OBJECT_0) return last_win32_error().context("等待 Wintun 数据包失败");
        }
    }

    bool receive_ready(std::vector<base::IpPacket>& out, std::vector<std::vector<std::uint8_t>>& spare) override {
        // An empty ring ends the batch.
        if (stopped_.load()) return false;
        DWORD size = 0;
        BYTE* packet = lib_->receive_packet(session_, &size);
        // Real failures end the batch here as well, without a report. A later receive meets the
        // error itself if it persists.
        if (packet == nullptr) return false;
        next_packet(out, spare).bytes.assign(packet, packet + size);
        lib_->release_receive_packet(session_, packet);
        return true;
    }

    // Copies the packet into a slot of the send ring and hands the slot to the driver. It does not
    // wait for room: with a full ring the allocation fails and the caller gets an error.
    base::VoidResult send(std::span<const std::uint8_t> packet) override {
        if (packet.size() > 65535) return Error(fmt::format("数据包过大: {} 字节", packet.size()));
        BYTE* out = lib_->allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
        if (out == nullptr) return last_win32_error().context("分配 Wintun 发送缓冲失败");
        // Every slot allocated must be sent, because the driver takes slots in the order of
        // allocation and an unsent one would hold up those after it. Nothing between the two calls
        // can return early.
        std::memcpy(out, packet.data(), packet.size());
        lib_->send_packet(session_, out);
        return base::ok();
    }

    void stop() override {
        // The flag is set before the event, so a receive woken by the event finds it already true.
        stopped_.store(true);
        ::SetEvent(stop_event_);
    }

private:
    std::shared_ptr<WintunTunAdapter> adapter_;
    std::shared_ptr<WintunLibrary> lib_;
    WintunSessionHandle session_;
    // Owned by the session object, which closes it after the driver session has ended.
    HANDLE stop_event_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

// Loads the library, opens or creates the adapter, starts a session and returns adapter and
// session together. Each step's result gets an owner, or is undone by hand, before a later step
// can fail, so an early return leaves nothing open.
Result<OpenedTunAdapter> open_tun_adapter(const TunAdapterRequest& request) {
    lg().info("正在加载 Wintun 动态链接库: {}", request.library_path);
    auto lib = WintunLibrary::load(request.library_path);
    if (!lib) return std::move(lib).error().context(fmt::format("从 {} 加载 wintun.dll 失败", request.library_path));

    lg().info("正在创建/获取 Wintun 虚拟网卡: [{}]", base::loggable(request.name));
    std::wstring name = widen(request.name);
    // An existing adapter of that name is reused, and the requested tunnel type then plays no
    // part.
    WintunAdapterHandle handle = (*lib)->open_adapter(name.c_str());
    if (handle == nullptr) {
        // Not there yet: only the creation decides.
        std::wstring type = widen(request.tunnel_type);
        // The null GUID lets the system choose one for the new adapter.
        handle = (*lib)->create_adapter(name.c_str(), type.c_str(), nullptr);
        if (handle == nullptr) return last_win32_error().context("创建 Wintun 网卡失败");
    }
    // From here on the adapter object closes the handle, including on the error returns below. The
    // local handle is only borrowed.
    auto adapter = std::make_shared<WintunTunAdapter>(*lib, handle, request.name);

    WintunSessionHandle session = (*lib)->start_session(handle, kWintunRingCapacity);
    if (session == nullptr) return last_win32_error().context("启动 Wintun 会话失败");
    // Manual reset keeps the event set after stop, so every waiting receive wakes and later ones
    // do not sleep.
    HANDLE stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event == nullptr) {
        // The session has no owning object yet and must be ended by hand. The error is saved
        // first, as ending the session may replace it.
        auto e = last_win32_error();
        (*lib)->end_session(session);
        return std::move(e).context("启动 Wintun 会话失败");
    }
    // The session takes its own reference to the adapter, so a caller may drop the adapter first
    // and keep using the session.
    auto s = std::make_shared<WintunTunSession>(adapter, session, stop_event);
    return OpenedTunAdapter{std::move(adapter), std::move(s)};
}

// The answer is false for every name; on Windows it does not depend on any adapter's state.
bool tun_adapter_held(const std::string&) { return false; }

}  // namespace corvanta::platform
