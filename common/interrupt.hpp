// Blocking waits in the cores call check_interrupt() every slice and on EINTR,
// so Ctrl-C reaches the script. The binding installs the hook that runs the
// interpreter's signal handlers and throws when one of them raised.
#pragma once

namespace qv {

using InterruptHook = void (*)();

void set_interrupt_hook(InterruptHook hook);
void check_interrupt();

// Longest a blocking wait sleeps before it looks for a pending signal.
inline constexpr int kWaitSliceMs = 100;

}  // namespace qv
