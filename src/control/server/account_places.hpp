// Places of a shared, slow resource (the blocking pool's long-job lane),
// counted per client account: at most `capacity` are held at once, and at
// most `share` by any one account. A place is held from the request's start
// until its work has really ended, also when the request was answered
// earlier because its deadline passed: an account cannot pile up work it
// has stopped waiting for.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvanta::control {

class AccountPlaces : public std::enable_shared_from_this<AccountPlaces> {
public:
    // Holds one place until destroyed (also after the counter has gone).
    class Place {
    public:
        Place(Place&& other) noexcept : places_(std::move(other.places_)), account_(std::move(other.account_)) {}
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place();

    private:
        friend class AccountPlaces;
        Place(std::shared_ptr<AccountPlaces> places, std::string account)
            : places_(std::move(places)), account_(std::move(account)) {}
        std::shared_ptr<AccountPlaces> places_;
        std::string account_;
    };

    static std::shared_ptr<AccountPlaces> create(std::size_t capacity, std::size_t share) {
        return std::shared_ptr<AccountPlaces>(new AccountPlaces(capacity, share));
    }

    // A place for `account`, or nothing when it holds its share already or
    // every place is held. Any thread.
    std::optional<Place> take(const std::string& account);

    std::size_t held_by(const std::string& account) const;

private:
    AccountPlaces(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}
    void give_back(const std::string& account);

    const std::size_t capacity_;
    const std::size_t share_;
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> held_;  // accounts holding none are not kept
    std::size_t total_ = 0;
};

}  // namespace corvanta::control
