/*
 * Hands each diagnostic line unchanged to the platform's console writer.
 */
#include "service/console_line.h"

#include "platform/console.h"

namespace scriv::service {

void print_line(std::string_view line) { platform::write_console_line(line); }

}  // namespace scriv::service
