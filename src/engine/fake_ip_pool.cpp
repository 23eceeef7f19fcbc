#include "engine/fake_ip_pool.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/descriptor_budget.hpp"
#include "base/log_limit.hpp"
#include "base/log_text.hpp"
#include "base/logger_of.hpp"
#include "base/service_constants.hpp"
#include "base/unicode.hpp"
#include "engine/flow_admission.hpp"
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

// Links of a slot in one of the table's lists.
struct SlotLinks {
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
};

// The pool's state. Slot i stands for the address 198.18.0.1 + i. A slot is
// ahead of the sweep (never handed out since the start: the counter hands
// these out in order), held (by live connections, with or without a name),
// or unheld. Unheld slots are in `unheld_` in the order of their last use,
// and in their owner's list in the same order, or, with no name and their
// time out, in `spare_`. A slot is protected while held or within
// kReuseAfter of its last use (`warm`); as the clock moves, the unheld
// slots at the front of the lists stop being protected, which `cool` notes
// lazily at the start of each operation that needs it: each list keeps
// where its protected slots begin. Protected slots are counted in total
// and, for a slot with a name, in its owner's claim.
//
// Every operation is O(1) amortised but `clear`: a slot leaves a list, loses
// its name or stops being protected once per hand-out.
//
// One lock for everything: a hand-out of a known domain reorders the lists
// too, so there is no read-only path worth a second lock.
class FakeIpTable {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Owner = FakeIpPool::Owner;
    using Budget = base::DescriptorBudget;

    explicit FakeIpTable(FakeIpPool::Clock clock) : clock_(std::move(clock)) {}

    struct Outcome {
        std::optional<base::Ipv4Addr> address;
        // The owner may take no more addresses: the name took one of its own.
        bool recycled = false;
        std::size_t claim = 0;  // the owner's, after the hand-out
        std::size_t share = 0;  // its fair share
    };

    Outcome allocate(Owner key, std::string name) {
        std::lock_guard g(mu_);
        if (slots_.empty()) slots_.resize(kPoolSize);
        const TimePoint now = clock_();
        cool(now);
        OwnerState& owner = owners_.try_emplace(key).first->second;
        owner.key = key;
        Outcome out;
        std::uint32_t i = kNone;
        if (auto known = owner.names.find(name); known != owner.names.end()) {
            i = known->second;
            touch(i, now);
        } else {
            Budget::Load load;
            load.capacity = kPoolSize;
            load.used = protected_;
            load.held = owner.claim;
            load.owners = claiming_ + (owner.claim == 0 ? 1 : 0);
            if (Budget::judge(load) == Budget::Verdict::granted) i = take_free(owner);
            if (i == kNone) {
                i = take_own(owner);
                out.recycled = i != kNone;
            }
            if (i == kNone) {
                if (owner.names.empty()) owners_.erase(key);
                return out;
            }
            name_slot(i, owner, std::move(name), now);
        }
        trim(owner, i);
        out.address = address_of(i);
        out.claim = owner.claim;
        out.share = Budget::fair_share(kPoolSize, claiming_);
        return out;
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
        Slot& s = slots_[i];
        if (s.holds++ == 0) {
            unlink(i);
            // Held, it is protected whatever its time.
            if (!std::exchange(s.warm, false)) count(s, true);
        }
        return std::pair{*s.domain, i};
    }

    void release(std::uint32_t i) {
        std::lock_guard g(mu_);
        Slot& s = slots_[i];
        if (--s.holds > 0) return;
        // The end of the last connection counts as a use; still protected.
        s.used = clock_();
        s.warm = true;
        unheld_.push_back(slots_, i);
        if (s.owner != nullptr) s.owner->unheld.push_back(slots_, i);
    }

    void clear() {
        std::lock_guard g(mu_);
        // Named slots whose time is out become spare; the rest keep their
        // places, and what is protected stays so, owned by nobody.
        for (std::uint32_t i = unheld_.list.head; i != unheld_.warm_from; i = slots_[i].all.next)
            if (slots_[i].owner != nullptr) spare_.push_back(slots_, i);
        for (Slot& s : slots_) {
            s.domain = nullptr;
            s.owner = nullptr;
        }
        owners_.clear();
        claiming_ = 0;
        named_ = 0;
    }

    std::size_t size() const {
        std::lock_guard g(mu_);
        return named_;
    }

    std::size_t claim_of(Owner key) {
        std::lock_guard g(mu_);
        cool(clock_());
        const auto it = owners_.find(key);
        return it == owners_.end() ? 0 : it->second.claim;
    }

private:
    struct OwnerState;

    struct Slot {
        const std::string* domain = nullptr;  // the key in its owner's names
        OwnerState* owner = nullptr;          // set with `domain`
        std::uint32_t holds = 0;
        bool warm = false;  // unheld and protected by its time
        SlotLinks all;      // in unheld_
        SlotLinks own;      // in its owner's `unheld`, or in spare_
        TimePoint used{};   // handed out, or left by its last connection
    };

    // A list of slots linked through one of their pairs of links.
    template <SlotLinks Slot::*Links>
    struct SlotList {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;

        bool empty() const { return head == kNone; }
        void push_back(std::vector<Slot>& slots, std::uint32_t i) {
            SlotLinks& l = slots[i].*Links;
            l.prev = tail;
            l.next = kNone;
            (tail == kNone ? head : (slots[tail].*Links).next) = i;
            tail = i;
        }
        void remove(std::vector<Slot>& slots, std::uint32_t i) {
            SlotLinks& l = slots[i].*Links;
            (l.prev == kNone ? head : (slots[l.prev].*Links).next) = l.next;
            (l.next == kNone ? tail : (slots[l.next].*Links).prev) = l.prev;
            l.prev = l.next = kNone;
        }
        std::uint32_t pop_front(std::vector<Slot>& slots) {
            const std::uint32_t i = head;
            remove(slots, i);
            return i;
        }
    };

    // Slots in the order of their last use: those from `warm_from` on are
    // protected by their time. Only a slot used now joins, at the back.
    template <SlotLinks Slot::*Links>
    struct AgedList {
        SlotList<Links> list;
        std::uint32_t warm_from = kNone;

        void push_back(std::vector<Slot>& slots, std::uint32_t i) {
            list.push_back(slots, i);
            if (warm_from == kNone) warm_from = i;
        }
        void remove(std::vector<Slot>& slots, std::uint32_t i) {
            if (warm_from == i) warm_from = (slots[i].*Links).next;
            list.remove(slots, i);
        }
        // Slot i, the first protected one, is no longer.
        void cooled(const std::vector<Slot>& slots, std::uint32_t i) {
            if (warm_from == i) warm_from = (slots[i].*Links).next;
        }
    };

    struct OwnerState {
        Owner key = 0;
        std::unordered_map<std::string, std::uint32_t> names;
        AgedList<&Slot::own> unheld;
        std::size_t claim = 0;  // its protected slots
    };

    static base::Ipv4Addr address_of(std::uint32_t i) { return base::Ipv4Addr::from_u32(kFirstAddress + i); }
    std::uint32_t slot_of(base::Ipv4Addr address) const {
        const std::uint32_t i = address.to_u32() - kFirstAddress;  // wraps below the first
        return i < slots_.size() ? i : kNone;
    }

    // A slot starts (true) or stops being protected.
    void count(const Slot& s, bool more) {
        if (more) {
            ++protected_;
        } else {
            --protected_;
        }
        if (s.owner != nullptr) add_claim(*s.owner, more);
    }
    void add_claim(OwnerState& owner, bool more) {
        if (more) {
            if (owner.claim++ == 0) ++claiming_;
        } else if (--owner.claim == 0) {
            --claiming_;
        }
    }

    // The unheld slots whose time ran out up to `now` are no longer
    // protected.
    void cool(TimePoint now) {
        for (;;) {
            const std::uint32_t i = unheld_.warm_from;
            if (i == kNone || now - slots_[i].used < FakeIpPool::kReuseAfter) break;
            Slot& s = slots_[i];
            unheld_.cooled(slots_, i);
            s.warm = false;
            count(s, false);
            if (s.owner != nullptr) {
                s.owner->unheld.cooled(slots_, i);
            } else {
                spare_.push_back(slots_, i);
            }
        }
    }

    // Out of the unheld lists (a slot about to be held or used again).
    void unlink(std::uint32_t i) {
        unheld_.remove(slots_, i);
        if (slots_[i].owner != nullptr) {
            slots_[i].owner->unheld.remove(slots_, i);
        } else if (!slots_[i].warm) {
            spare_.remove(slots_, i);
        }
    }

    // Slot i loses its name (and owner).
    void unname(std::uint32_t i) {
        Slot& s = slots_[i];
        s.owner->names.erase(s.owner->names.find(*s.domain));
        s.domain = nullptr;
        s.owner = nullptr;
        --named_;
    }

    void name_slot(std::uint32_t i, OwnerState& owner, std::string name, TimePoint now) {
        Slot& s = slots_[i];
        s.domain = &owner.names.emplace(std::move(name), i).first->first;
        s.owner = &owner;
        ++named_;
        s.used = now;
        s.warm = true;
        count(s, true);
        unheld_.push_back(slots_, i);
        owner.unheld.push_back(slots_, i);
    }

    // Slot i of a known name is used now.
    void touch(std::uint32_t i, TimePoint now) {
        Slot& s = slots_[i];
        s.used = now;
        if (s.holds > 0) return;
        unlink(i);
        if (!std::exchange(s.warm, true)) count(s, true);
        unheld_.push_back(slots_, i);
        s.owner->unheld.push_back(slots_, i);
    }

    // A slot nobody protects, without a name: one never handed out, else a
    // spare one, else the one used least recently, its name dropped. kNone
    // when every slot handed out is protected.
    std::uint32_t take_free(const OwnerState& asking) {
        if (ahead_ > 0) {
            --ahead_;
            return static_cast<std::uint32_t>(counter_++ % kPoolSize);
        }
        if (!spare_.empty()) {
            const std::uint32_t i = spare_.pop_front(slots_);
            unheld_.remove(slots_, i);
            return i;
        }
        const std::uint32_t i = unheld_.list.head;
        if (i == kNone || i == unheld_.warm_from) return kNone;
        OwnerState* previous = slots_[i].owner;  // (spare_ holds every one without)
        unlink(i);
        unname(i);
        if (previous != &asking && previous->names.empty()) owners_.erase(previous->key);
        return i;
    }

    // The owner's own unheld slot used least recently, its name dropped;
    // kNone when every slot of the owner is held.
    std::uint32_t take_own(OwnerState& owner) {
        const std::uint32_t i = owner.unheld.list.head;
        if (i == kNone) return kNone;
        Slot& s = slots_[i];
        unlink(i);
        if (std::exchange(s.warm, false)) count(s, false);
        unname(i);
        return i;
    }

    // While its claim is over its fair share, the owner's oldest protected
    // unheld slot but `keep` loses its name: it stays protected until its
    // time is out, by nobody's claim.
    void trim(OwnerState& owner, std::uint32_t keep) {
        const std::size_t share = Budget::fair_share(kPoolSize, claiming_);
        while (owner.claim > share) {
            std::uint32_t i = owner.unheld.warm_from;
            if (i == keep) i = slots_[i].own.next;
            if (i == kNone) break;
            owner.unheld.remove(slots_, i);
            add_claim(owner, false);
            unname(i);
        }
    }


    const FakeIpPool::Clock clock_;
    mutable std::mutex mu_;
    std::vector<Slot> slots_;
    std::unordered_map<Owner, OwnerState> owners_;
    AgedList<&Slot::all> unheld_;
    SlotList<&Slot::own> spare_;
    std::size_t protected_ = 0;  // slots held or within their time
    std::size_t claiming_ = 0;   // owners whose claim is not 0
    std::size_t named_ = 0;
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

std::optional<base::Ipv4Addr> FakeIpPool::allocate(Owner owner, std::string_view domain) {
    return table_->allocate(owner, normalise(domain)).address;
}

std::optional<std::string> FakeIpPool::lookup(base::Ipv4Addr address) const { return table_->lookup(address); }

std::optional<FakeIpPool::Held> FakeIpPool::lookup_and_hold(base::Ipv4Addr address) {
    auto held = table_->hold(address);
    if (!held) return std::nullopt;
    return Held{std::move(held->first), FakeIpHold(table_, held->second)};
}

void FakeIpPool::clear() { table_->clear(); }

std::size_t FakeIpPool::len() const { return table_->size(); }

std::size_t FakeIpPool::claim_of(Owner owner) const { return table_->claim_of(owner); }

bool FakeIpPool::asks_for_address(std::span<const std::uint8_t> query) {
    const auto kind = proto::dns_message_kind(query);
    if (kind != proto::DnsMessageKind::query) return false;
    const auto question = proto::read_dns_question(query);
    return question && question->type == proto::kDnsTypeA;
}

std::optional<std::vector<std::uint8_t>> FakeIpPool::answer_dns_query(Owner owner,
                                                                      std::span<const std::uint8_t> query) {
    // Any application may ask at any rate: the record of each answer is
    // limited, so that a flood of queries does not flood the log.
    static base::log::LogLimit answer_lines;
    static base::log::LogLimit exhausted_lines;
    static base::log::LogLimit recycled_lines;

    // Only a query is answered. A response is dropped: answering it would
    // hand an address to whatever it names, and two responders could
    // answer each other without end.
    const auto kind = proto::dns_message_kind(query);
    if (!kind || *kind == proto::DnsMessageKind::response) return std::nullopt;
    if (*kind == proto::DnsMessageKind::other_opcode) return proto::build_dns_not_implemented(query);
    auto question = proto::read_dns_question(query);
    if (!question) return std::nullopt;
    if (question->type != proto::kDnsTypeA) return proto::build_dns_empty_answer(query);

    const FakeIpTable::Outcome outcome = table_->allocate(owner, normalise(question->name));
    const auto& address = outcome.address;
    if (!address) {
        exhausted_lines.warn(lg(), "Fake-IP 地址均被活动连接占用或在 {} 分钟内分配过，无法为 [{}] 分配地址，已回复 SERVFAIL",
                             kReuseAfter.count(), base::loggable(question->name));
        return proto::build_dns_server_failure(query);
    }
    // Whoever asks for many names may: what it recycles is its own.
    if (outcome.recycled)
        recycled_lines.warn(lg(), "Fake-IP 地址份额已用满: [{}] 占用 {} 个地址 (份额 {} 个)，新域名 [{}] 复用其自身最久未用的地址",
                            budget_owner_text(owner), outcome.claim, outcome.share, base::loggable(question->name));
    auto reply = proto::build_dns_a_answer(query, *question, *address, kAnswerTtlSeconds);
    answer_lines.info(lg(), "[Fake-IP DNS] 解析域名: [{}] -> Fake-IP [{}]", base::loggable(question->name),
                      address->to_string());
    return reply;
}

}  // namespace corvanta::engine
