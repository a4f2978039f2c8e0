/*
 * Writes one text line per process, reads such lines back, and checks an entry against the live
 * system. A line takes its group and start ticks from identity_of at that moment, so a process has
 * to be recorded while it still runs; the later checks compare a fresh identity_of with the stored
 * values.
 */
#include "platform/process_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace scriv::platform {

std::string process_record_line(const std::string& kind, int pid, const std::string& program) {
  auto id = identity_of(pid);
  if (!id || program.empty()) return "";
  std::ostringstream line;
  line << kind << ' ' << pid << ' ' << id->pgid << ' ' << id->start_ticks << ' ' << program << '\n';
  return line.str();
}

bool append_process_record(const std::string& file, const std::string& kind, int pid,
                           const std::string& program) {
  const std::string line = process_record_line(kind, pid, program);
  if (line.empty()) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n;
  // Only a call that failed, and so wrote nothing, is repeated; a short write is not continued but
  // reported as false.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

std::vector<recorded_process> read_process_record(const std::string& file) {
  std::vector<recorded_process> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    recorded_process r;
    // A leading digit means there is no kind: in "812 812 5500 /bin/x" the first field is already
    // the pid.
    if (!line.empty() && (line[0] < '0' || line[0] > '9')) fields >> r.kind;
    if (!(fields >> r.pid >> r.id.pgid >> r.id.start_ticks)) continue;
    // The program is the whole rest of the line, so a path with spaces stays in one piece.
    std::getline(fields >> std::ws, r.program);
    if (r.pid > 1 && r.id.pgid > 1 && !r.program.empty()) out.push_back(std::move(r));
  }
  return out;
}

bool still_that_process(const recorded_process& r) {
  auto now = identity_of(r.pid);
  return now && now->pgid == r.id.pgid && now->start_ticks == r.id.start_ticks;
}

bool still_the_recorded_process(const recorded_process& r) {
  return still_that_process(r) && runs_program(r.pid, r.program);
}

}  // namespace scriv::platform
