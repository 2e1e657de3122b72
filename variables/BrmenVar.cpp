/*
 * Keeps the installed special-variable service in an atomic pointer, swapped by SetSpecVarService
 * and read by GetSpecVarService.
 */
#include "variables/BrmenVar.h"

#include <atomic>

namespace kelda {

namespace {
std::atomic<SpecVarService*> g_specvars{nullptr};
}  // namespace

SpecVarService* SetSpecVarService(SpecVarService* service) {
    return g_specvars.exchange(service);
}

SpecVarService* GetSpecVarService() {
    return g_specvars.load();
}

}  // namespace kelda
