#include "engine/fake_ip_pool.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace corvanta::engine {
namespace {

constexpr std::uint32_t kFirstAddress = 0xC6120001;  // 198.18.0.1
constexpr std::uint32_t kPoolSize = 65000;

spdlog::logger& lg() {
    static auto& l = base::log::target("corvanta_core::fake_ip");
    return l;
}

std::string normalise(std::string_view domain) {
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return base::to_lowercase(domain);
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}

}  // namespace

base::Ipv4Addr FakeIpPool::allocate(std::string_view domain) {
    std::string name = normalise(domain);
    {
        std::shared_lock r(domain_mu_);
        if (auto it = domain_to_ip_.find(name); it != domain_to_ip_.end()) return it->second;
    }
    std::unique_lock dw(domain_mu_);
    std::unique_lock iw(ip_mu_);
    if (auto it = domain_to_ip_.find(name); it != domain_to_ip_.end()) return it->second;

    std::uint32_t n = next_.fetch_add(1);
    auto address = base::Ipv4Addr::from_u32(kFirstAddress + n % kPoolSize);
    auto [slot, fresh] = ip_to_domain_.try_emplace(address.to_u32(), name);
    if (!fresh) {
        // The address comes round again: its previous domain must not keep
        // pointing at it.
        auto old = domain_to_ip_.find(slot->second);
        if (old != domain_to_ip_.end() && old->second == address) domain_to_ip_.erase(old);
        slot->second = name;
    }
    domain_to_ip_.insert_or_assign(std::move(name), address);
    return address;
}

std::optional<std::string> FakeIpPool::lookup(base::Ipv4Addr address) const {
    std::shared_lock r(ip_mu_);
    auto it = ip_to_domain_.find(address.to_u32());
    if (it == ip_to_domain_.end()) return std::nullopt;
    return it->second;
}

void FakeIpPool::clear() {
    {
        std::unique_lock w(ip_mu_);
        ip_to_domain_.clear();
    }
    std::unique_lock w(domain_mu_);
    domain_to_ip_.clear();
}

std::size_t FakeIpPool::len() const {
    std::shared_lock r(ip_mu_);
    return ip_to_domain_.size();
}

std::optional<std::vector<std::uint8_t>> FakeIpPool::answer_dns_query(std::span<const std::uint8_t> q) {
    const std::size_t len = q.size();
    if (len < 12 || be16(q, 4) == 0) return std::nullopt;

    // The first question's name, label by label. Every length byte is a plain
    // length: a query does not compress its question, and a pointer makes the
    // name run past the end.
    std::string name;
    std::size_t pos = 12;
    for (;;) {
        if (pos >= len) return std::nullopt;
        std::size_t label = q[pos];
        ++pos;
        if (label == 0) break;
        if (pos + label > len) return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(q.data()) + pos, label);
        if (!base::is_valid_utf8(text)) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        name.append(text);
        pos += label;
    }
    if (pos + 4 > len) return std::nullopt;
    const std::size_t question_end = pos + 4;
    const std::uint16_t qtype = be16(q, pos);

    if (qtype != 1) {
        std::vector<std::uint8_t> reply(q.begin(), q.end());
        put16(reply, 2, 0x8180);
        put16(reply, 6, 0);
        return reply;
    }

    auto address = allocate(name);
    // Header and the first question only: records that followed the question
    // in the query (an EDNS OPT record, say) would otherwise stand before the
    // answer and be read as the answer.
    std::vector<std::uint8_t> reply(q.begin(), q.begin() + std::ptrdiff_t(question_end));
    put16(reply, 2, 0x8180);
    put16(reply, 4, 1);   // one question
    put16(reply, 6, 1);   // one answer
    put16(reply, 8, 0);
    put16(reply, 10, 0);
    const auto& a = address.octets();
    const std::uint8_t answer[16] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                     0x00, 0x01, 0x00, 0x04, a[0], a[1], a[2], a[3]};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
    lg().info("[Fake-IP DNS] 解析域名: [{}] -> Fake-IP [{}]", name, address.to_string());
    return reply;
}

}  // namespace corvanta::engine
