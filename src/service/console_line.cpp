#include "service/console_line.h"

#include "platform/console.h"
#include "text/utf8.h"

namespace scriv::service {

// Lines carry request text (identifiers, paths, failure texts): a control
// character in it must not start a forged line or make the log binary.
void print_line(std::string_view line) { platform::write_console_line(text::escape_for_log(line)); }

}  // namespace scriv::service
