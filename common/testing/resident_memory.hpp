#pragma once
// Test kit: the test process's resident memory, read from /proc/self/status, in KiB (-1 when the
// field is missing). Memory tests measure the growth across one piece of work: reset the peak,
// note the resident size, do the work, compare the peak with the noted size.
namespace qorb::testing {

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB and every block
// carries shadow memory: the resident size then tells nothing about what the code holds, and
// memory tests leave their bounds unchecked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeTellsUse = false;
#else
inline constexpr bool kResidentSizeTellsUse = true;
#endif

long resident_kib();
long peak_resident_kib();
// Starts a new peak at the present resident size, so an earlier test's peak does not count.
void reset_peak_resident();

}  // namespace qorb::testing
