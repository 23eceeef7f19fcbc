/*
 * Implements the process lookup on Windows from IP Helper tables, process handles and a process
 * snapshot. Each connection or datagram question reads a fresh owner table, lets the
 * platform-neutral selection code pick a pid from it, and, where a name is wanted, opens that
 * process for its image path. Only the lookup by local port goes through the cache; the answers
 * about exact connections, datagrams and listeners bypass it. Failed system calls end as empty
 * results, and handles and tables the system allocates are released before returning.
 */
#ifdef _WIN32

// winsock2.h must come before windows.h (which would pull in winsock 1).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/logger_of.hpp"
#include "base/utf8.hpp"
#include "sniffer/image_name.hpp"
#include "sniffer/interface_counters.hpp"
#include "sniffer/listener_choice.hpp"
#include "sniffer/process_order.hpp"
#include "sniffer/tcp_owner_table.hpp"
#include "windows_sniffer.hpp"


namespace corvanta::sniffer {

namespace {

constexpr char kLogTarget[] = "corvanta_sniffer::windows";
// A pointer to the logger function for this target, hence the call in `lg().error`. The target is
// a named array because a string literal cannot be a template argument.
constexpr auto lg = &base::log::logger_of<kLogTarget>;

#ifdef _WIN64
// Process32FirstW refuses an entry whose size field is not the 64-bit layout's.
static_assert(sizeof(PROCESSENTRY32W) == 568);
#endif
// Counted in UTF-16 units, not bytes. A path that does not fit makes the image query fail, and the
// process then gets no info.
constexpr DWORD kImagePathUnits = 1024;

// One of the IP Helper's owner tables (`get` calls its function with a
// buffer and its size), fetched as fetch_growing_table does.
template <class Get>
std::vector<std::uint8_t> owner_table(Get get) {
    // DWORD is `unsigned long`, a distinct type from std::uint32_t despite the equal width, so the
    // size passes through a local both ways. It must be copied back even on failure: the retry
    // takes the new size from it.
    return fetch_growing_table([&get](std::uint8_t* buf, std::uint32_t& size) -> std::uint32_t {
        DWORD sz = size;
        const DWORD status = get(buf, &sz);
        size = sz;
        return status;
    });
}

std::vector<TcpRow> read_tcp_rows() {
    return decode_tcp_owner_table(owner_table([](std::uint8_t* buf, DWORD* size) {
        // AF_INET and the table class fix the row layout; the decoder's 24-byte rows hold for this
        // pair only, so change them together.
        return ::GetExtendedTcpTable(buf, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }));
}

std::vector<UdpBinding> read_udp_rows() {
    // Here too the family and class must match the decoder, which expects 12-byte rows.
    return decode_udp_owner_table(owner_table([](std::uint8_t* buf, DWORD* size) {
        return ::GetExtendedUdpTable(buf, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    }));
}

// "Error { code: HRESULT(0x80070005), message: "..." }": the code and the
// system's text for it.
std::string describe_win32_error(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer here,
    // which is why the address is cast to LPWSTR and the text is released with LocalFree.
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string units;
    if (n != 0 && text) units.assign(text, text + n);
    if (text) ::LocalFree(text);
    while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n')) units.pop_back();
    // The code goes into the low 16 bits under the Win32 facility: 5 becomes 0x80070005, while 0
    // stays 0.
    const std::uint32_t hresult = code == 0 ? 0u : (0x80070000u | (code & 0xFFFFu));
    return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: \"{}\" }}", hresult, base::utf16_to_utf8_lossy(units));
}

}  // namespace

WindowsSniffer::WindowsSniffer(PortOwnerCache::Clock clock) : cache_(kLogTarget, std::move(clock)) {}

// Pids that pseudo_process_info names are answered without opening anything. For the others, a
// failed open or image query gives nothing, and each caller chooses its own fallback:
// list_processes uses the snapshot's name, connection_process reports "unknown" with the pid.
std::optional<proto::ProcessInfo> WindowsSniffer::process_info_for_pid(std::uint32_t pid) {
    if (auto pseudo = pseudo_process_info(pid)) return pseudo;

    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    wchar_t buf[kImagePathUnits];
    // On input the buffer's capacity, on success the length written without the terminator, so
    // `buf + len` is the end of the path.
    DWORD len = kImagePathUnits;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, buf, &len);
    ::CloseHandle(process);
    if (!ok || len == 0) return std::nullopt;
    if (len > kImagePathUnits) len = kImagePathUnits;

    proto::ProcessInfo info;
    info.name = image_file_name(std::u16string(buf, buf + len));
    info.path = std::filesystem::path(std::wstring(buf, buf + len));
    info.pid = pid;
    return info;
}

std::optional<proto::ProcessInfo> WindowsSniffer::lookup_by_local_port(const SocketEnds& connection) {
    // The uncached path: one table read, then one image query. An unmatched socket and an
    // unreadable image both give nothing.
    return cache_.lookup(connection, [&connection]() -> std::optional<proto::ProcessInfo> {
        const auto pid = owner_pid_for_socket(read_tcp_rows(), connection);
        if (!pid) return std::nullopt;
        return process_info_for_pid(*pid);
    });
}

std::optional<platform::Requester> WindowsSniffer::connection_owner(const SocketEnds& connection) {
    // Uses the strict search: the answer decides rights, so another socket on the same local end
    // must not stand in for the connection.
    const auto pid = owner_pid_of_connection(read_tcp_rows(), connection);
    if (!pid) return std::nullopt;
    platform::Requester who;
    who.pid = *pid;
    return who;
}

std::optional<platform::Requester> WindowsSniffer::datagram_owner(const SocketEnds& datagram) {
    const auto pid = datagram_sender(read_udp_rows(), datagram);
    // (0 is the idle pseudo process: a row without an owner.)
    if (!pid || *pid == 0) return std::nullopt;
    platform::Requester who;
    who.pid = *pid;
    return who;
}

std::optional<proto::ProcessInfo> WindowsSniffer::connection_process(const SocketEnds& connection) {
    const auto pid = owner_pid_of_connection(read_tcp_rows(), connection);
    if (!pid) return std::nullopt;
    // A holder whose image cannot be read must still be reported, or relay_holding would stop
    // before comparing its pid or its listeners.
    return process_or_pid(&process_info_for_pid, *pid);
}

std::optional<Listener> WindowsSniffer::listener_at(const base::SocketAddr& address) {
    std::vector<base::SocketAddr> listening;
    for (const auto& row : read_tcp_rows())
        if (row.state == TcpState::Listen) listening.push_back(row.local);
    // The choice is made over the local addresses of all listening rows together, as it depends on
    // which listeners compete for the port.
    if (reached_listeners(listening, address).empty()) return std::nullopt;
    return Listener{};
}

std::optional<ServedListener> WindowsSniffer::served_listener(const SocketEnds& connection,
                                                              std::span<const base::SocketAddr> addresses) {
    // Both searches must share this single read. With two reads, a pid freed and reused in between
    // could pass for the connection's holder.
    const auto index = served_listener_in(read_tcp_rows(), connection, addresses);
    if (!index) return std::nullopt;
    return ServedListener{*index, Listener{}};
}

std::vector<proto::ProcessInfo> WindowsSniffer::list_processes() {
    std::vector<proto::ProcessInfo> list;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // This call reports failure as INVALID_HANDLE_VALUE, not null, unlike OpenProcess above.
    if (snapshot == INVALID_HANDLE_VALUE) {
        lg().error("创建进程快照失败: {}", describe_win32_error(::GetLastError()));
        return list;
    }
    PROCESSENTRY32W entry{};
    // Must be set before the first call, which otherwise fails and leaves the list empty.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        // Copies the whole fixed array, terminator and anything after it included.
        std::u16string units(entry.szExeFile, entry.szExeFile + MAX_PATH);
        const std::uint32_t pid = entry.th32ProcessID;
        if (auto info = process_info_for_pid(pid)) {
            list.push_back(std::move(*info));
        } else {
            // A process that cannot be opened stays in the list, with only its snapshot name and
            // pid.
            list.push_back(proto::ProcessInfo{toolhelp_exe_name(units), std::nullopt, std::nullopt, pid});
        }
    }
    ::CloseHandle(snapshot);
    sort_by_lowercase_name(list);
    return list;
}

std::vector<proto::FlowMeta> WindowsSniffer::list_connections() {
    // An empty result here drops the owner, not the connection: a row of pid 4 is still listed,
    // without a process, so the list and count_connections agree for the same rows.
    return connections_from_rows(read_tcp_rows(), [](std::uint32_t pid) -> std::optional<proto::ProcessInfo> {
        // 0 to 4 are the idle and system pseudo processes, not applications.
        if (pid < 5) return std::nullopt;
        return process_info_for_pid(pid);
    });
}

// The qualifier is needed: inside the class the member of the same name hides the free function.
std::size_t WindowsSniffer::count_connections() { return sniffer::count_connections(read_tcp_rows()); }

TrafficTotals WindowsSniffer::total_traffic() {
    // GetIfTable2 allocates the table, so the counters are copied out before FreeMibTable releases
    // it.
    PMIB_IF_TABLE2 table = nullptr;
    if (::GetIfTable2(&table) != NO_ERROR || !table) return {};
    std::vector<InterfaceCounters> interfaces;
    interfaces.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        // Loopback rows are marked rather than skipped here; sum_traffic receives the flag with
        // the counters.
        interfaces.push_back(InterfaceCounters{{}, row.Type == IF_TYPE_SOFTWARE_LOOPBACK, row.InOctets, row.OutOctets});
    }
    ::FreeMibTable(table);
    return sum_traffic(interfaces);
}

std::unique_ptr<ProcessSniffer> create_sniffer() { return std::make_unique<WindowsSniffer>(); }

}  // namespace corvanta::sniffer

#endif  // _WIN32
