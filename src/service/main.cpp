// scrivd: the local rewrite service.
#include <exception>
#include <string>

#include "service/console_line.h"
#include "service/service.h"

int main() {
  try {
    return scriv::service::run_service();
  } catch (const std::exception& e) {
    // A set-up failure ends the program before it listens; say why rather
    // than abort.
    scriv::service::print_line(std::string("[service] 启动失败: ") + e.what());
    return 1;
  }
}
