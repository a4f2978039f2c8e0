// The desktop launcher: prepares the engine directory, starts the rewrite
// service and shows its page in a window (or runs in the console when no
// window can be shown).
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "launcher/launcher.h"
#include "platform/process.h"

int main() {
  using namespace scriv::launcher;
  scriv::platform::ignore_sigpipe();
  const std::filesystem::path base = scriv::platform::program_directory();
  engine_options options;
  options.base = base;
  Engine engine(options);
  end_service_on_signals(engine);
  std::unique_ptr<web_shell> shell = open_gtk_shell();
  int rc = run_launcher(shell.get(), engine, launcher_settings_from_environment(base), std::cin, std::cout);
  std::cout.flush();
  // Threads still running (provisioning, update notice, page calls) end with
  // the program; skip the destructors they might still be using.
  std::_Exit(rc);
}
