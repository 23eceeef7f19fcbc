// Programs the tests start: a background peer (microsocks) ended by its
// process id, and one-shot runs of the `corvanta` binary with their output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace corvanta::apps::testing {

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// True once something accepts TCP connections on 127.0.0.1:port (tries for
// at most `tries` times 20 ms).
bool wait_until_listening(std::uint16_t port, int tries = 250);

// A program running in the background, ended with SIGTERM (then SIGKILL) and
// reaped when the object goes away.
class BackgroundProgram {
public:
    explicit BackgroundProgram(std::vector<std::string> argv);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

struct ProgramOutput {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> argv;
    std::filesystem::path work_dir;                      // empty: ours
    std::map<std::string, std::string> env;              // set for the child
    std::vector<std::string> unset;                      // removed for the child
    int seconds = 20;                                    // killed after this
};

// A program whose two outputs are collected while it runs, so that a test
// can wait for a line, send a signal and then wait for the end.
class RunningProgram {
public:
    explicit RunningProgram(const ProgramRun& run);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // True once `text` has appeared on standard output (bounded wait).
    bool wait_for_output(const std::string& text, int seconds = 20);
    std::string output_so_far();
    void signal(int signo);
    // Waits for the end (killing it after `seconds`) and returns everything.
    ProgramOutput finish(int seconds = 20);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::mutex mu_;
    ProgramOutput collected_;
    std::thread reader_;
    bool finished_ = false;
};

// Runs the program to its end (or the time limit) and collects both outputs.
ProgramOutput run_program(const ProgramRun& run);

// The built `corvanta` binary.
std::filesystem::path corvanta_binary();

}  // namespace corvanta::apps::testing
