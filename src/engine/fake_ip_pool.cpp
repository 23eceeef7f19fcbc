#include "engine/fake_ip_pool.hpp"

#include <mutex>

#include "base/logger_of.hpp"
#include "base/service_constants.hpp"
#include "base/unicode.hpp"
#include "proto/dns_message.hpp"

namespace corvanta::engine {
namespace {

constexpr std::uint32_t kFirstAddress = base::kFakeIpFirst.to_u32();
constexpr std::uint32_t kPoolSize = base::kFakeIpPoolSize;
// Short, so that an application asks again soon and a cleared pool hands out
// a current address.
constexpr std::uint32_t kAnswerTtlSeconds = 1;

constexpr auto lg = &base::log::logger_of<"corvanta_core::fake_ip">;

std::string normalise(std::string_view domain) {
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return base::to_lowercase(domain);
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

std::optional<std::vector<std::uint8_t>> FakeIpPool::answer_dns_query(std::span<const std::uint8_t> query) {
    auto question = proto::read_dns_question(query);
    if (!question) return std::nullopt;
    if (question->type != proto::kDnsTypeA) return proto::build_dns_empty_answer(query);

    auto address = allocate(question->name);
    auto reply = proto::build_dns_a_answer(query, *question, address, kAnswerTtlSeconds);
    lg().info("[Fake-IP DNS] 解析域名: [{}] -> Fake-IP [{}]", question->name, address.to_string());
    return reply;
}

}  // namespace corvanta::engine
