// Programs the tests start: background peers (microsocks, tinyproxy, a web
// server) and runs of the built programs with their output. Every child is
// ended by its own process id and reaped, within a bounded time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::testing {

// True when PATH has the program.
bool have_program(const std::string& name);
// Where PATH finds the program; empty when it does not.
std::filesystem::path which(const std::string& name);

// A program running in the background with its input and output on
// /dev/null (`argv[0]` searched in PATH). When the object goes away it is
// sent SIGTERM, then SIGKILL after two seconds, and reaped.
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
    std::vector<std::string> argv;                       // argv[0] searched in our PATH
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
    ~RunningProgram();  // killed at once when not finished yet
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

// The built `corvanta` and `corvanta-agent` binaries.
std::filesystem::path corvanta_binary();
std::filesystem::path corvanta_agent_binary();
std::filesystem::path corvanta_gui_binary();

}  // namespace corvanta::testing
