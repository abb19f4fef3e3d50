#include "common/fault.hpp"
#include "persist/persist.hpp"

namespace kivr::persist {

void save(const router::RouterCore& core, const std::string& path) {
    (void)path;
    if (!core.state) throw UserError("no state to save; call build() first");
    raise_fault("save is not implemented yet");
}

void load(router::RouterCore& core, const std::string& path) {
    (void)core;
    (void)path;
    raise_fault("load is not implemented yet");
}

}  // namespace kivr::persist
