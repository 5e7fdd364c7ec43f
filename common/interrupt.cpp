#include "interrupt.hpp"

#include <atomic>

namespace qv {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook); }

void check_interrupt()
{
    if (auto hook = g_hook.load()) hook();
}

}  // namespace qv
