// The entry of `corvanta-agent`: logging, the command line, the run time,
// the sub-command, the error report and the exit status.
#pragma once

namespace corvanta::apps::agent {

// 0 after a sub-command that succeeded; 1 after one that failed (its error
// report written to standard error); the command line itself ends the
// process with 0 or 2 for help, version and usage errors.
int agent_main(int argc, char** argv);

}  // namespace corvanta::apps::agent
