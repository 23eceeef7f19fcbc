#include "engine/fake_ip_pool.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log_limit.hpp"
#include "base/log_text.hpp"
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
constexpr std::uint32_t kNone = ~std::uint32_t{0};

constexpr auto lg = &base::log::logger_of<"corvanta_core::fake_ip">;

std::string normalise(std::string_view domain) {
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return base::to_lowercase(domain);
}

}  // namespace

// The pool's state. Slot i stands for the address 198.18.0.1 + i. A slot is
// in one of four states:
//   - ahead of the sweep: never handed out since the start; the counter
//     hands these out in order;
//   - free: no domain (forgotten by a clear), not held (in `free_`, least
//     recently used first);
//   - idle: a domain, not held (in `idle_`, least recently used first);
//   - held: by live connections, with or without a domain (in no list).
// Each slot knows when it was used last; free and idle slots are taken only
// once that is kReuseAfter ago. Both lists stay in the order of that time,
// for a slot joins one only as it is used (or, at a clear, in that order).
// Every operation is O(1) but `clear`.
//
// One lock for everything: a hand-out of a known domain reorders the idle
// list too, so there is no read-only path worth a second lock.
class FakeIpTable {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit FakeIpTable(FakeIpPool::Clock clock) : clock_(std::move(clock)) {}

    std::optional<base::Ipv4Addr> allocate(std::string name) {
        std::lock_guard g(mu_);
        if (slots_.empty()) slots_.resize(kPoolSize);
        const TimePoint now = clock_();
        if (auto known = names_.find(name); known != names_.end()) {
            const std::uint32_t i = known->second;
            slots_[i].used = now;
            if (slots_[i].holds == 0) {
                idle_.remove(slots_, i);
                idle_.push_back(slots_, i);
            }
            return address_of(i);
        }
        const std::uint32_t i = take_unused(now);
        if (i == kNone) return std::nullopt;
        const auto added = names_.emplace(std::move(name), i).first;
        slots_[i].domain = &added->first;
        slots_[i].used = now;
        idle_.push_back(slots_, i);
        return address_of(i);
    }

    std::optional<std::string> lookup(base::Ipv4Addr address) const {
        std::lock_guard g(mu_);
        const std::uint32_t i = slot_of(address);
        if (i == kNone || slots_[i].domain == nullptr) return std::nullopt;
        return *slots_[i].domain;
    }

    // The domain, with one more hold on the slot.
    std::optional<std::pair<std::string, std::uint32_t>> hold(base::Ipv4Addr address) {
        std::lock_guard g(mu_);
        const std::uint32_t i = slot_of(address);
        if (i == kNone || slots_[i].domain == nullptr) return std::nullopt;
        if (slots_[i].holds++ == 0) idle_.remove(slots_, i);
        return std::pair{*slots_[i].domain, i};
    }

    void release(std::uint32_t i) {
        std::lock_guard g(mu_);
        if (--slots_[i].holds > 0) return;
        // The end of the last connection counts as a use.
        slots_[i].used = clock_();
        if (slots_[i].domain != nullptr) idle_.push_back(slots_, i);
        else free_.push_back(slots_, i);
    }

    void clear() {
        std::lock_guard g(mu_);
        names_.clear();
        // Every slot that is neither held nor ahead of the sweep becomes
        // free, in the order of its last use, so that one used a moment
        // ago waits its time out like any other.
        std::vector<std::uint32_t> unheld;
        for (SlotList* list : {&free_, &idle_})
            while (!list->empty()) unheld.push_back(list->pop_front(slots_));
        std::stable_sort(unheld.begin(), unheld.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return slots_[a].used < slots_[b].used; });
        for (Slot& s : slots_) s.domain = nullptr;
        for (const std::uint32_t i : unheld) free_.push_back(slots_, i);
    }

    std::size_t size() const {
        std::lock_guard g(mu_);
        return names_.size();
    }

private:
    struct Slot {
        const std::string* domain = nullptr;  // the key in names_, or none
        std::uint32_t holds = 0;
        std::uint32_t prev = kNone;  // links in idle_ or free_
        std::uint32_t next = kNone;
        TimePoint used{};  // handed out, or left by its last connection
    };

    // A list of slots linked through their own fields.
    struct SlotList {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;

        bool empty() const { return head == kNone; }
        void push_back(std::vector<Slot>& slots, std::uint32_t i) {
            slots[i].prev = tail;
            slots[i].next = kNone;
            (tail == kNone ? head : slots[tail].next) = i;
            tail = i;
        }
        void remove(std::vector<Slot>& slots, std::uint32_t i) {
            Slot& s = slots[i];
            (s.prev == kNone ? head : slots[s.prev].next) = s.next;
            (s.next == kNone ? tail : slots[s.next].prev) = s.prev;
            s.prev = s.next = kNone;
        }
        std::uint32_t pop_front(std::vector<Slot>& slots) {
            const std::uint32_t i = head;
            remove(slots, i);
            return i;
        }
    };

    static base::Ipv4Addr address_of(std::uint32_t i) { return base::Ipv4Addr::from_u32(kFirstAddress + i); }
    std::uint32_t slot_of(base::Ipv4Addr address) const {
        const std::uint32_t i = address.to_u32() - kFirstAddress;  // wraps below the first
        return i < slots_.size() ? i : kNone;
    }

    // Whether the front of `list` was used long enough ago to go to a new
    // domain.
    bool front_cool(const SlotList& list, TimePoint now) const {
        return !list.empty() && now - slots_[list.head].used >= FakeIpPool::kReuseAfter;
    }

    // A slot never handed out, else a free one, else the idle slot used
    // least recently, its domain dropped: each only when it was not used
    // within kReuseAfter. kNone when there is none such.
    std::uint32_t take_unused(TimePoint now) {
        if (ahead_ > 0) {
            --ahead_;
            return static_cast<std::uint32_t>(counter_++ % kPoolSize);
        }
        if (front_cool(free_, now)) return free_.pop_front(slots_);
        if (!front_cool(idle_, now)) return kNone;
        const std::uint32_t i = idle_.pop_front(slots_);
        names_.erase(names_.find(*slots_[i].domain));
        slots_[i].domain = nullptr;
        return i;
    }

    const FakeIpPool::Clock clock_;
    mutable std::mutex mu_;
    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::uint32_t> names_;
    SlotList idle_;
    SlotList free_;
    // The counter: allocation number n takes slot n mod kPoolSize while the
    // sweep lasts. 64 bits, so that it never wraps.
    std::uint64_t counter_ = 1;
    // How many slots from the counter's on have never been handed out.
    std::uint32_t ahead_ = kPoolSize;
};

FakeIpHold::FakeIpHold(FakeIpHold&& other) noexcept
    : table_(std::move(other.table_)), slot_(other.slot_) {}

FakeIpHold& FakeIpHold::operator=(FakeIpHold&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        slot_ = other.slot_;
    }
    return *this;
}

FakeIpHold::~FakeIpHold() { release(); }

void FakeIpHold::release() {
    if (table_) table_->release(slot_);
    table_.reset();
}

FakeIpPool::FakeIpPool(Clock clock) : table_(std::make_shared<FakeIpTable>(std::move(clock))) {}
FakeIpPool::~FakeIpPool() = default;

std::optional<base::Ipv4Addr> FakeIpPool::allocate(std::string_view domain) {
    return table_->allocate(normalise(domain));
}

std::optional<std::string> FakeIpPool::lookup(base::Ipv4Addr address) const { return table_->lookup(address); }

std::optional<FakeIpPool::Held> FakeIpPool::lookup_and_hold(base::Ipv4Addr address) {
    auto held = table_->hold(address);
    if (!held) return std::nullopt;
    return Held{std::move(held->first), FakeIpHold(table_, held->second)};
}

void FakeIpPool::clear() { table_->clear(); }

std::size_t FakeIpPool::len() const { return table_->size(); }

std::optional<std::vector<std::uint8_t>> FakeIpPool::answer_dns_query(std::span<const std::uint8_t> query) {
    // Any application may ask at any rate: the record of each answer is
    // limited, so that a flood of queries does not flood the log.
    static base::log::LogLimit answer_lines;
    static base::log::LogLimit exhausted_lines;

    // Only a query is answered. A response is dropped: answering it would
    // hand an address to whatever it names, and two responders could
    // answer each other without end.
    const auto kind = proto::dns_message_kind(query);
    if (!kind || *kind == proto::DnsMessageKind::response) return std::nullopt;
    if (*kind == proto::DnsMessageKind::other_opcode) return proto::build_dns_not_implemented(query);
    auto question = proto::read_dns_question(query);
    if (!question) return std::nullopt;
    if (question->type != proto::kDnsTypeA) return proto::build_dns_empty_answer(query);

    auto address = allocate(question->name);
    if (!address) {
        exhausted_lines.warn(lg(), "Fake-IP 地址均被活动连接占用或在 {} 分钟内分配过，无法为 [{}] 分配地址，已回复 SERVFAIL",
                             kReuseAfter.count(), base::loggable(question->name));
        return proto::build_dns_server_failure(query);
    }
    auto reply = proto::build_dns_a_answer(query, *question, *address, kAnswerTtlSeconds);
    answer_lines.info(lg(), "[Fake-IP DNS] 解析域名: [{}] -> Fake-IP [{}]", base::loggable(question->name),
                      address->to_string());
    return reply;
}

}  // namespace corvanta::engine
