// The record of the processes one launcher run is answerable for: the
// launcher itself, the service it started, and every engine that service
// started, each written down when it starts. A later launcher reads it to end
// what a run that crashed or was killed left behind, and to tell a launcher
// that still runs from one that is gone.
//
// One line per process, "KIND PID PGID START_TICKS PROGRAM" (KIND: launcher,
// service or engine); a line without a kind comes from an older launcher,
// which recorded "PID PGID START_TICKS PROGRAM". Lines are appended whole
// (one write on a file opened for appending), so the launcher and its
// service can add to one record at the same time.
//
// The service learns where the record lies from the environment variable
// named by `PROCESS_RECORD_ENV`, which the launcher sets for it alone.
// Thread-safe; none prints or throws.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace scriv::platform {

inline constexpr const char* PROCESS_RECORD_ENV = "SCRIV_PROCESS_RECORD";

struct recorded_process {
  std::string kind;  // "launcher", "service", "engine"; "" for an older line
  int pid = 0;
  process_identity id;
  std::string program;
};

// The line of the running process `pid` (its identity read now), or "" when
// it is gone or `program` is empty.
std::string process_record_line(const std::string& kind, int pid, const std::string& program);

// Appends the line of `pid` to `file` (created when missing); false when the
// process is gone or the file cannot be written.
bool append_process_record(const std::string& file, const std::string& kind, int pid,
                           const std::string& program);

// Every well-formed line of `file` (none when it is missing or unreadable).
std::vector<recorded_process> read_process_record(const std::string& file);

// True while the recorded process is that very process: same id, group and
// start time (an id that was reused has another start time).
bool still_that_process(const recorded_process& r);

// `still_that_process`, and it still runs the recorded program (as its
// program or as the script its interpreter runs).
bool still_the_recorded_process(const recorded_process& r);

}  // namespace scriv::platform
