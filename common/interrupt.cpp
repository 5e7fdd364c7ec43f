/*
 * Keeps one process-wide hook that blocking waits poll through check_interrupt(), and turns wait
 * lengths in seconds into steady-clock deadlines.
 */
#include "interrupt.hpp"

#include <atomic>

namespace qv {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook); }

void check_interrupt()
{
    // One load serves both the test and the call, so a concurrent reset to null cannot slip in
    // between.
    if (auto hook = g_hook.load()) hook();
}

std::chrono::steady_clock::time_point deadline_after(double seconds)
{
    using clock = std::chrono::steady_clock;
    if (!(seconds > 0)) seconds = 0;  // NaN too
    if (seconds > kMaxWaitSeconds) seconds = kMaxWaitSeconds;
    return clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace qv
