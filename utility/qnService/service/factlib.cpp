#include "service/factlib.hpp"

#include <mutex>

#include "factoryLib/factorylib.hpp"
#include "service/libmu.hpp"

namespace service {

void loadFactoryLib() {
  std::lock_guard lock(libMu);
  (void)factoryLib::FactoryLibLoadDefault();  // logged where it failed
}

}  // namespace service
