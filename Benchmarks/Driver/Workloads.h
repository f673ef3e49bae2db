// The workloads and the I/O limits they are compared against.
//
// A workload group runs against one freshly opened store in one process, so
// the caller can fork per group and keep every system's memory peak apart.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BenchStore.h"

namespace PellarnBench
{

// Metric names of an FMeasurement.
namespace Metric
{
inline constexpr const char* OpsPerSec = "ops";
inline constexpr const char* MBPerSec = "mbps";  // 10^6 bytes per second
inline constexpr const char* P50Us = "p50_us";
inline constexpr const char* P99Us = "p99_us";
inline constexpr const char* PeakRss = "peak_rss";  // bytes over the harness's own
inline constexpr const char* DiskBytes = "disk";    // allocated bytes after close
inline constexpr const char* OpenMs = "open_ms";
inline constexpr const char* CloseMs = "close_ms";
inline constexpr const char* BadReads = "bad_reads";  // wrong bytes, short or failed
inline constexpr const char* Misses = "misses";       // churn reads the store no longer had
inline constexpr const char* Reads = "reads";
inline constexpr const char* PutUsPrefix = "put_us@";  // + store size in items
// us per put at the largest store size over that at the smallest
inline constexpr const char* PutGrowth = "put_growth";
}  // namespace Metric

struct FMeasurement
{
    std::string Workload;
    std::map<std::string, double> Values;
};

// The workloads a user selects; each result row is one of these or a
// "-batch" variant of a read workload.
inline const std::vector<std::string>& AllWorkloads()
{
    static const std::vector<std::string> Names = {
        "fill-64K", "read-64K", "range-4K", "range-4K-16t", "fill-8K", "churn-64K", "scale-8K"};
    return Names;
}

struct FRunConfig
{
    std::string Dir;  // fresh and empty, owned by this run
    double Scale = 1.0;
    int Batch = 64;
    uint64_t Seed = 1;
    std::set<std::string> Workloads;
};

enum class EGroup
{
    Blobs64K,  // fill-64K, then read-64K and range-4K on the same store
    Fill8K,
    Churn64K,
    Scale8K,  // scale-8K-grow and scale-8K-full
    Limits,
};

// Store groups needed for the selected workloads (never Limits).
std::vector<EGroup> GroupsFor(const std::set<std::string>& Workloads);
const char* GroupName(EGroup Group);

// Appends the group's measurements. Returns false with Error when a store
// call fails outright; wrong bytes are not a failure here but a BadReads count.
bool RunGroup(EGroup Group, const FSystemInfo* System, const FRunConfig& Config,
              std::vector<FMeasurement>& Out, std::string& Error);

// Item counts after --scale; never below a floor that keeps every code path hit.
int64_t ScaledCount(int64_t FullCount, double Scale, int64_t Floor);

}  // namespace PellarnBench
