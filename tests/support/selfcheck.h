// What tests and benchmarks read about their own process, and the raw
// loopback connection the hostile-client tests start from.
#pragma once

#include <sys/types.h>

namespace zelvo::testing {

// A "Vm…:" line of /proc/<pid>/status in KiB (VmHWM is the resident set's
// peak, VmRSS its current size); -1 when the process or the line is gone.
long StatusKiB(pid_t pid, const char* field);

// The same for this process.
long PeakKiB();
long CurrentKiB();

// Starts measuring the peak afresh: writing 5 to clear_refs resets it to
// the current size. False when the kernel refused.
bool ResetPeak();

// A TCP connection to 127.0.0.1:port, or -1 (errno says why).
int DialLoopback(int port);

}  // namespace zelvo::testing
