/*
 * Keeps one spdlog logger per target name in a process-wide registry and gives them all the same
 * sinks. target() creates a logger on first use from the sinks and level in force; install_sinks()
 * and set_level_filter() carry later changes into the loggers that already exist. Records reach
 * the sinks on the calling thread or, after write_in_background(), through a queue and a writer
 * thread. That call wraps the sinks installed at that moment, so it belongs after
 * install_console() or install_sinks().
 */
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
// spdlog's compiled library instantiates the escape-code sink only where it is
// not built for Windows; with its definitions here every system has it.
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvanta::base::log {
namespace {

// The mutex guards every other member except generation, which is atomic so that
// sinks_generation() can read it without the lock.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
    LevelFilter filter = nullptr;
    std::atomic<std::uint64_t> generation{0};

    // A filter replaces the common level entirely rather than adding to it; setting it back to
    // nullptr brings the level into force again. Callers hold mu.
    spdlog::level::level_enum level_for(std::string_view name) const {
        return filter ? filter(name) : level;
    }
};

// The loggers: process-wide, one per target text, reached by name from any
// layer without a handle.
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive statics
    return *r;
}

const char* level_text(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "ERROR";
        default: return "";
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        // The calendar of <chrono> is UTC and needs no C library call, which
        // differs between systems (gmtime_r, gmtime_s).
        using namespace std::chrono;
        // The time is split into whole days and the rest of the day: a day and a half after the
        // epoch gives 1970-01-02T12:00:00.000000Z.
        const auto micros = floor<microseconds>(msg.time);
        const auto day = floor<days>(micros);
        const year_month_day date(day);
        const hh_mm_ss time(micros - day);
        fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                       int(date.year()), unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
        // The two range marks enclose only the level word, which is the part a colour sink
        // colours. The word is padded to five columns, so that INFO and ERROR leave the target
        // names aligned.
        msg.color_range_start = dest.size();
        fmt::format_to(std::back_inserter(dest), "{:>5}", level_text(msg.level));
        msg.color_range_end = dest.size();
        fmt::format_to(std::back_inserter(dest), " {}: ", std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Hands records to a writer thread that passes them on to the sinks behind
// it. The queue is bounded: a flood of records waits for the writer rather
// than growing without end.
class BackgroundSink final : public spdlog::sinks::sink {
public:
    explicit BackgroundSink(std::vector<spdlog::sink_ptr> inner)
        : inner_(std::move(inner)), thread_([this] { write_loop(); }) {}
    // Setting stop_ does not cut the queue short: write_loop() returns only when it finds the
    // queue empty, so join() waits until the queued lines are written.
    ~BackgroundSink() override {
        {
            std::lock_guard g(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void log(const spdlog::details::log_msg& msg) override {
        std::unique_lock g(mu_);
        room_.wait(g, [this] { return queue_.size() < kQueueLimit; });
        // A log_msg only refers to the caller's name and text; the log_msg_buffer stored here owns
        // a copy that outlives the call.
        queue_.emplace_back(msg);
        ++handed_;
        wake_.notify_one();
    }
    // Returns once everything handed over before the call is written.
    void flush() override {
        std::unique_lock g(mu_);
        // Both counters are running totals, not queue lengths. With 10 records handed over and 7
        // written, the target is 10, and records that arrive during the wait do not move it.
        const std::uint64_t target = handed_;
        written_cv_.wait(g, [&] { return written_ >= target; });
    }
    void set_pattern(const std::string& pattern) override {
        for (auto& s : inner_) s->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        // Each sink owns its formatter, so each gets its own clone.
        for (auto& s : inner_) s->set_formatter(formatter->clone());
    }
    const std::vector<spdlog::sink_ptr>& inner() const { return inner_; }

private:
    static constexpr std::size_t kQueueLimit = 8192;

    void write_loop() {
        std::deque<spdlog::details::log_msg_buffer> batch;
        for (;;) {
            {
                std::unique_lock g(mu_);
                // The previous round's batch counts as written only now, after the inner sinks
                // were flushed, so flush() cannot return while its lines still sit in their
                // buffers. In the first round the batch is empty and adds 0.
                written_ += batch.size();
                batch.clear();
                written_cv_.notify_all();
                wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping, all written
                // Taking the whole queue at once lets the slow writing below run without mu_,
                // while callers go on queueing. The batch no longer counts against the limit, so
                // up to 8192 records in hand and 8192 queued can be pending.
                batch.swap(queue_);
            }
            room_.notify_all();
            for (const auto& m : batch)
                for (auto& s : inner_)
                    if (s->should_log(m.level)) s->log(m);
            for (auto& s : inner_) s->flush();
        }
    }

    std::vector<spdlog::sink_ptr> inner_;
    std::mutex mu_;
    std::condition_variable wake_;        // records queued, or stop
    std::condition_variable room_;        // the queue has room
    std::condition_variable written_cv_;  // a batch was written
    std::deque<spdlog::details::log_msg_buffer> queue_;
    std::uint64_t handed_ = 0;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    // Declared last because members are initialised in declaration order: the thread starts in the
    // constructor and at once uses the mutex, queue and counters above.
    std::thread thread_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() { return std::make_unique<LineFormatter>(); }

std::uint64_t sinks_generation() { return registry().generation.load(); }

// The reference stays valid for the life of the process, since loggers are not erased from the
// registry and the registry is never destroyed.
spdlog::logger& target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
    logger->set_level(r.level_for(name));
    // A warning or worse flushes the sinks right after it is logged. Behind a BackgroundSink this
    // makes the caller wait until the writer has caught up with that record.
    logger->flush_on(spdlog::level::warn);
    auto& ref = *logger;
    r.loggers.emplace(std::string(name), std::move(logger));
    return ref;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // A changed number tells a caller of sinks_generation() that sinks were installed since it
    // last asked.
    r.generation.fetch_add(1);
    r.sinks = std::move(sinks);
    r.level = level;
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(r.level_for(name));
    }
}

void install_console(spdlog::level::level_enum level, bool colour) {
    spdlog::sink_ptr sink;
    if (colour) {
        // Escape codes on every system (spdlog's own Windows colour sink sets
        // console attributes instead and writes no codes).
        auto s = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::always);
        s->set_color(spdlog::level::trace, "\033[35m");
        s->set_color(spdlog::level::debug, "\033[34m");
        s->set_color(spdlog::level::info, "\033[32m");
        s->set_color(spdlog::level::warn, "\033[33m");
        s->set_color(spdlog::level::err, "\033[31m");
        sink = s;
    } else {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    sink->set_formatter(make_formatter());
    install_sinks({sink}, level);
}

void write_in_background() {
    std::vector<spdlog::sink_ptr> current;
    spdlog::level::level_enum level;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        // Without this check a second call would wrap the background sink in another one, with a
        // second queue and thread.
        if (r.sinks.size() == 1 && std::dynamic_pointer_cast<BackgroundSink>(r.sinks.front())) return;
        current = r.sinks;
        level = r.level;
    }
    // install_sinks() locks the registry's mutex itself, and std::mutex is not recursive, so the
    // lock above must be released by now.
    install_sinks({std::make_shared<BackgroundSink>(std::move(current))}, level);
    // Lines still queued when the program returns or calls exit.
    static const bool at_exit = [] { return std::atexit([] { flush_all(); }) == 0; }();
    (void)at_exit;
}

void flush_all() {
    std::vector<spdlog::sink_ptr> sinks;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        // The sinks are copied so that the flush runs without the registry's lock: it may block on
        // the writer thread, and target() would have to wait meanwhile. The shared pointers keep
        // the sinks alive even if others are installed in between.
        sinks = r.sinks;
    }
    for (auto& sink : sinks) sink->flush();
}

void set_level_filter(LevelFilter filter) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.filter = filter;
    for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

bool colour_wanted(bool terminal) {
    if (!terminal) return false;
    const char* v = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it is not empty: NO_COLOR=1 turns colour off, while an empty value
    // is treated like an unset one.
    return v == nullptr || *v == '\0';
}

}  // namespace corvanta::base::log
