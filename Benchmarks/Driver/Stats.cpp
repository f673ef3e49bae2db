/*
 * Reduces lists of timings to medians and percentiles, reads and resets this process's memory
 * counters through Linux /proc, and measures, creates and removes directory trees, reporting
 * failures through return values.
 */
#include "Stats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace PellarnBench
{

double Median(std::vector<double> Values)
{
    if (Values.empty())
    {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(Values.begin(), Values.end());
    const size_t Mid = Values.size() / 2;
    // For 1, 2, 3, 4 Mid is 2, so the result is (2 + 3) / 2 = 2.5.
    return Values.size() % 2 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2.0;
}

double Percentile(std::vector<double> Values, double P)
{
    if (Values.empty())
    {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(Values.begin(), Values.end());
    const double Rank = std::ceil(P / 100.0 * static_cast<double>(Values.size()));
    // Ranks count from 1. P = 99 over 10 values gives ceil(9.9) = 10, index 9; P = 0 gives rank 0,
    // which the clamp raises to 1 so that the index does not wrap below zero.
    const size_t Index = static_cast<size_t>(std::clamp(Rank, 1.0, double(Values.size()))) - 1;
    return Values[Index];
}

bool ResetPeakRss()
{
    std::ofstream ClearRefs("/proc/self/clear_refs");
    ClearRefs << "5";
    // Without the flush the byte would still sit in the stream's buffer, and good() could not
    // report a write the kernel refused.
    ClearRefs.flush();
    return ClearRefs.good();
}

int64_t ReadStatusBytes(const char* Field)
{
    std::ifstream Status("/proc/self/status");
    std::string Line;
    const size_t FieldLength = std::strlen(Field);
    while (std::getline(Status, Line))
    {
        // The colon check stops a field name from matching a longer one that begins with it.
        if (Line.compare(0, FieldLength, Field) == 0 && Line.size() > FieldLength &&
            Line[FieldLength] == ':')
        {
            // The kernel writes these values in kB, as in "VmRSS:   1234 kB". stoll skips the
            // blanks and stops at the unit.
            return std::stoll(Line.substr(FieldLength + 1)) * 1024;
        }
    }
    return -1;
}

int64_t DiskBytes(const std::string& Path)
{
    namespace fs = std::filesystem;
    std::error_code Ec;
    int64_t Total = 0;
    struct stat St;
    if (::lstat(Path.c_str(), &St) != 0)
    {
        return -1;
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size. lstat counts a
    // symbolic link itself, not its target.
    Total += static_cast<int64_t>(St.st_blocks) * 512;
    if (!S_ISDIR(St.st_mode))
    {
        return Total;
    }
    for (fs::recursive_directory_iterator It(Path, Ec), End; !Ec && It != End; It.increment(Ec))
    {
        if (::lstat(It->path().c_str(), &St) == 0)
        {
            Total += static_cast<int64_t>(St.st_blocks) * 512;
        }
    }
    return Ec ? -1 : Total;
}

void RemoveTree(const std::string& Path)
{
    std::error_code Ec;
    std::filesystem::remove_all(Path, Ec);
}

bool MakeDirs(const std::string& Path, std::string& Error)
{
    std::error_code Ec;
    std::filesystem::create_directories(Path, Ec);
    if (Ec)
    {
        Error = "cannot create directory " + Path + ": " + Ec.message();
        return false;
    }
    return true;
}

}  // namespace PellarnBench
