// Blocking waits in the cores call check_interrupt() every slice and on EINTR,
// so Ctrl-C reaches the script. The binding installs the hook that runs the
// interpreter's signal handlers and throws when one of them raised.
#pragma once

#include <chrono>

namespace qv {

using InterruptHook = void (*)();

void set_interrupt_hook(InterruptHook hook);
void check_interrupt();

// Longest a blocking wait sleeps before it looks for a pending signal.
inline constexpr int kWaitSliceMs = 100;

// Longest wait the clock can add to now with room to spare (about 31 years);
// a longer one waits this long, never less.
inline constexpr double kMaxWaitSeconds = 1e9;

// now + seconds on the steady clock, the wait cut to kMaxWaitSeconds (and to
// none below zero).
std::chrono::steady_clock::time_point deadline_after(double seconds);

}  // namespace qv
