// The wall clock in the machine's own time zone, written as text. Thread-safe
// (no shared buffer); nothing here throws (except std::bad_alloc) or prints.
#pragma once

#include <string>

namespace scriv::platform {

// The current local time written by strftime's `format` ("%Y-%m-%d
// %H:%M:%S"); a text of at most 63 bytes, empty when it would be longer.
std::string local_time_text(const char* format);

// The current year of the local calendar (2026).
int local_year();

}  // namespace scriv::platform
