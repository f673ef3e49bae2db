// Small numeric and process helpers shared by the workloads and the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace PellarnBench
{

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Median of the values; NaN for none. Even counts average the middle two.
double Median(std::vector<double> Values);

// Nearest-rank percentile (P in [0, 100]) of the values; NaN for none.
double Percentile(std::vector<double> Values, double P);

// Peak resident memory is tracked per workload by resetting the kernel's
// high-water mark (clear_refs "5") before it and reading VmHWM after it.
// Returns false where the kernel does not support the reset.
bool ResetPeakRss();
int64_t ReadStatusBytes(const char* Field);  // e.g. "VmHWM", "VmRSS"; -1 if unknown

// Bytes allocated on disk under Path (st_blocks, so preallocated space counts
// and sparse holes do not); -1 if Path cannot be walked.
int64_t DiskBytes(const std::string& Path);

// Best effort; a failure is reported by the caller's next mkdir.
void RemoveTree(const std::string& Path);
bool MakeDirs(const std::string& Path, std::string& Error);

}  // namespace PellarnBench
