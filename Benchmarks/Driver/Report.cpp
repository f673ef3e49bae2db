/*
 * Turns the raw samples of all repetitions into one table per workload plus one for the machine
 * limits, and prints them as aligned text or Markdown. Both renderers take the same path: MedianOf
 * folds the samples into one figure per workload, system and metric, BuildTables turns these into
 * finished cell strings, and the renderer only lays them out. A figure that was not measured
 * travels as NaN through lookups and divisions and ends as "-" in its cell. Nothing is kept
 * between calls except constant lookup tables, so rendering twice from the same input gives the
 * same tables.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "Stats.h"

namespace PellarnBench
{
namespace
{

struct FRowKind
{
    const char* Workload;
    const char* Title;
    const char* Unit;
    const char* Metric;  // the primary figure; higher is better
};

// The order here is the order of the tables in the report. Workload must equal the name stored in
// the measurements, since it is the lookup key; a workload without an entry gets no table of its
// own.
const std::vector<FRowKind>& RowKinds()
{
    static const std::vector<FRowKind> Kinds = {
        {"fill-64K", "fill-64K: 64 KiB puts into an empty store, until stored", "MB/s",
         Metric::MBPerSec},
        {"read-64K", "read-64K: whole 64 KiB gets in random order, one at a time", "MB/s",
         Metric::MBPerSec},
        {"read-64K-batch", "read-64K, pipelined: batches issued, then awaited", "MB/s",
         Metric::MBPerSec},
        {"range-4K", "range-4K: 4 KiB ranges at random offsets of random items, one at a time",
         "ops/s", Metric::OpsPerSec},
        {"range-4K-batch", "range-4K, pipelined", "ops/s", Metric::OpsPerSec},
        {"range-4K-16t", "range-4K-16t: the same reads from 16 threads at once, one at a time each",
         "ops/s", Metric::OpsPerSec},
        {"fill-8K", "fill-8K: 8 KiB puts into an empty store, until stored", "puts/s",
         Metric::OpsPerSec},
        {"churn-64K",
         "churn-64K: 64 KiB puts into a full size-bounded store (256 MiB at --scale 1), 20% reads",
         "puts/s", Metric::OpsPerSec},
        {"scale-8K-grow",
         "scale-8K-grow: us per 8 KiB put in a growing store of 1,000 ... 262,144 items",
         "puts/s at the largest", Metric::OpsPerSec},
        {"scale-8K-full",
         "scale-8K-full: us per 8 KiB put into a full store (each evicts) of 1,000 ... 262,144 "
         "items",
         "puts/s at the largest", Metric::OpsPerSec},
    };
    return Kinds;
}

// Median of each metric over the repetitions of one (workload, system).
using FMedians = std::map<std::string, double>;

// Groups by (workload, system) first and by metric second. A metric missing from some repetitions
// is reduced over the ones that have it, and one reported by none has no entry, which Get later
// turns into NaN.
std::map<std::pair<std::string, std::string>, FMedians> MedianOf(
    const std::vector<FSample>& Samples)
{
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<double>>> All;
    for (const FSample& S : Samples)
    {
        auto& Metrics = All[{S.Measurement.Workload, S.System}];
        for (const auto& [Name, Value] : S.Measurement.Values)
        {
            Metrics[Name].push_back(Value);
        }
    }
    std::map<std::pair<std::string, std::string>, FMedians> Result;
    for (auto& [Key, Metrics] : All)
    {
        for (auto& [Name, Values] : Metrics)
        {
            // Counts are summed: one bad read in any repetition must show.
            if (Name == Metric::BadReads || Name == Metric::Misses || Name == Metric::Reads)
            {
                // Misses of 2, 0 and 1 in three repetitions give 3, where a median would give 1.
                // Reads are summed too, so that the note "misses 3 of N" has both numbers over the
                // same repetitions.
                double Sum = 0;
                for (double V : Values)
                {
                    Sum += V;
                }
                Result[Key][Name] = Sum;
            }
            else
            {
                Result[Key][Name] = Median(Values);
            }
        }
    }
    return Result;
}

// Keeps about three significant digits by size: 123.4 becomes "123", 12.34 becomes "12.3" and
// 1.234 becomes "1.23". The absolute value picks the format, so negative numbers are treated
// alike.
std::string Num(double V)
{
    if (!std::isfinite(V))
    {
        return "-";
    }
    char Buf[64];
    const double A = std::fabs(V);
    std::snprintf(Buf, sizeof(Buf), A >= 100 ? "%.0f" : A >= 10 ? "%.1f" : "%.2f", V);
    return Buf;
}

// The finite check comes first because llround has no defined result for NaN or infinity.
std::string Count(double V)
{
    return std::isfinite(V) ? std::to_string(std::llround(V)) : "-";
}

// Callers divide without checking: a missing or zero divisor gives NaN or infinity, and both print
// as "-".
std::string Ratio(double V)
{
    return std::isfinite(V) ? Num(V) + "x" : "-";
}

std::string MiBOf(const FMedians& M, const char* Name)
{
    auto It = M.find(Name);
    return It == M.end() ? "-" : Num(It->second / (1024.0 * 1024.0));
}

// NaN rather than 0 for a missing metric, so that it cannot pass for a measured zero. It uses find
// because operator[] would insert and does not work on a const map.
double Get(const FMedians& M, const std::string& Name)
{
    auto It = M.find(Name);
    return It == M.end() ? NAN : It->second;
}

// Each row must have exactly as many cells as Header: RenderText sizes its width array from Header
// and indexes it by cell position.
struct FTable
{
    std::string Title;
    std::vector<std::string> Header;
    std::vector<std::vector<std::string>> Rows;
};

// Makes two passes over the systems for each workload. The first finds the best peer and the limit
// of each class, the second writes the rows, because a ratio can only be formed once all peers
// have been seen.
std::vector<FTable> BuildTables(const FReportContext& Context, const std::vector<FSample>& Samples)
{
    const auto Medians = MedianOf(Samples);
    // The returned pointer points into Medians, which is const and lives until the end of the
    // function, so it stays valid throughout.
    auto Find = [&](const std::string& Workload, const std::string& System) -> const FMedians*
    {
        auto It = Medians.find({Workload, System});
        return It == Medians.end() ? nullptr : &It->second;
    };

    std::vector<FTable> Tables;
    for (const FRowKind& Kind : RowKinds())
    {
        // Durable systems and the others are two classes: each system is
        // divided by the best peer of its own class and by its class's limit.
        double BestPeer[2] = {NAN, NAN};
        std::string BestPeerName[2];
        // The arrays of two are indexed by bDurable: 0 for the fast class, 1 for the durable one.
        // A class counts as run when any listed system has figures, even if none of them qualifies
        // as a peer.
        bool bClassRun[2] = {false, false};
        for (const FSystemInfo& S : Context.Systems)
        {
            const FMedians* M = Find(Kind.Workload, S.Name);
            bClassRun[S.bDurable] = bClassRun[S.bDurable] || M != nullptr;
            if (M && !S.bIsPellarn && !S.bHidden)
            {
                const double V = Get(*M, Kind.Metric);
                // The negated test is deliberate: a comparison with the initial NaN is false, so
                // the first peer is taken. After that 120, 150, 130 leaves 150, and on a tie the
                // earlier system keeps its name in the header.
                if (!(V <= BestPeer[S.bDurable]))
                {
                    BestPeer[S.bDurable] = V;
                    BestPeerName[S.bDurable] = S.Name;
                }
            }
        }
        const std::string LimitName[2] = {LimitFor(Kind.Workload), DurableLimitFor(Kind.Workload)};
        // Limits are compared in operations, so an op-for-op ceiling works
        // for MB/s and puts/s rows alike.
        double LimitOps[2] = {NAN, NAN};
        // A class without a limit has an empty name, finds nothing and keeps NaN, so its column
        // shows "-".
        for (int Class = 0; Class < 2; ++Class)
        {
            if (const FMedians* Limit = Find(LimitName[Class], "limits"))
            {
                // For example, a durable store doing 500 puts/s against a limit of 1,000 forced
                // writes/s gets 0.50x, even though a 64 KiB put carries more bytes than the 8 KiB
                // write.
                LimitOps[Class] = Get(*Limit, Metric::OpsPerSec);
            }
        }
        // The class prefix appears only when both classes have rows. With peers A and B the header
        // then reads "vs best peer (fast: A; durable: B)"; with one class it is just "vs best peer
        // (A)".
        const bool bBothClasses = bClassRun[0] && bClassRun[1];
        std::string Peers;
        std::string Limits;
        for (int Class = 0; Class < 2; ++Class)
        {
            if (!bClassRun[Class])
            {
                continue;
            }
            const std::string Prefix = bBothClasses ? (Class ? "durable: " : "fast: ") : "";
            if (!BestPeerName[Class].empty())
            {
                Peers += (Peers.empty() ? "" : "; ") + Prefix + BestPeerName[Class];
            }
            // substr(6) cuts the leading "limit:", so "limit:pwrite-64K" shows as "pwrite-64K".
            // Every name that LimitFor and DurableLimitFor return must therefore start with those
            // six characters.
            Limits +=
                (Limits.empty() ? "" : "; ") + Prefix +
                (LimitName[Class].empty() ? std::string("limit") : LimitName[Class].substr(6));
        }
        const std::string PeerHeader = "vs best peer" + (Peers.empty() ? "" : " (" + Peers + ")");
        const std::string LimitHeader = "vs " + (Limits.empty() ? std::string("limit") : Limits);

        FTable Table;
        Table.Title = Kind.Title;
        // The optional columns are appended below in the order put sizes, growth, notes. The row
        // code further down must push its cells in that same order.
        Table.Header = {"system", Kind.Unit, PeerHeader,     LimitHeader,
                        "p50 us", "p99 us",  "peak RSS MiB", "disk MiB"};
        // Collects the union of the per-size metrics over all systems, so a system that lacks a
        // size still gets a cell for it, showing "-".
        std::vector<std::string> ExtraNames;
        for (const FSystemInfo& S : Context.Systems)
        {
            if (const FMedians* M = Find(Kind.Workload, S.Name))
            {
                for (const auto& [Name, Value] : *M)
                {
                    if (Name.rfind(Metric::PutUsPrefix, 0) == 0 &&
                        std::find(ExtraNames.begin(), ExtraNames.end(), Name) == ExtraNames.end())
                    {
                        ExtraNames.push_back(Name);
                    }
                }
            }
        }
        // Sorts by number, since as text "262144" would come before "4096". The 7 has to match the
        // length of PutUsPrefix, and a number must follow it, or stoll throws.
        std::sort(ExtraNames.begin(), ExtraNames.end(),
                  [](const std::string& A, const std::string& B)
                  { return std::stoll(A.substr(7)) < std::stoll(B.substr(7)); });
        for (const std::string& Name : ExtraNames)
        {
            Table.Header.push_back("us/put at " + Name.substr(7));
        }
        // One system with a growth figure is enough to give the whole table the column.
        bool bGrowth = false;
        for (const FSystemInfo& S : Context.Systems)
        {
            const FMedians* M = Find(Kind.Workload, S.Name);
            bGrowth = bGrowth || (M && M->count(Metric::PutGrowth) != 0);
        }
        if (bGrowth)
        {
            Table.Header.push_back("largest / smallest");
        }
        Table.Header.push_back("notes");

        // Rows follow the order of Context.Systems. A system with no figures for this workload is
        // left out instead of getting a row of dashes.
        for (const FSystemInfo& S : Context.Systems)
        {
            const FMedians* M = Find(Kind.Workload, S.Name);
            if (!M)
            {
                continue;
            }
            const double V = Get(*M, Kind.Metric);
            const double Ops = Get(*M, Metric::OpsPerSec);
            // The peer ratio uses the table's own metric and the limit ratio uses operations per
            // second. The best peer is divided by itself and so shows 1.00x.
            std::vector<std::string> Row = {S.Name,
                                            Num(V),
                                            Ratio(V / BestPeer[S.bDurable]),
                                            Ratio(Ops / LimitOps[S.bDurable]),
                                            Num(Get(*M, Metric::P50Us)),
                                            Num(Get(*M, Metric::P99Us)),
                                            MiBOf(*M, Metric::PeakRss),
                                            MiBOf(*M, Metric::DiskBytes)};
            for (const std::string& Name : ExtraNames)
            {
                Row.push_back(Num(Get(*M, Name)));
            }
            if (bGrowth)
            {
                Row.push_back(Ratio(Get(*M, Metric::PutGrowth)));
            }
            std::string Notes;
            // A missing metric is NaN, and NaN > 0 is false, so only a real count above zero adds
            // this note. Misses below are shown even when they are 0, as long as the workload
            // reported them.
            if (const double Bad = Get(*M, Metric::BadReads); Bad > 0)
            {
                Notes += Count(Bad) + " BAD READS; ";
            }
            if (const double Misses = Get(*M, Metric::Misses); std::isfinite(Misses))
            {
                Notes += "misses " + Count(Misses) + " of " + Count(Get(*M, Metric::Reads)) +
                         " reads over all reps; ";
            }
            if (const double OpenMs = Get(*M, Metric::OpenMs); std::isfinite(OpenMs))
            {
                Notes += "open " + Num(OpenMs) + " ms; ";
            }
            if (const double CloseMs = Get(*M, Metric::CloseMs); std::isfinite(CloseMs))
            {
                Notes += "close " + Num(CloseMs) + " ms; ";
            }
            // Each note ends in "; ", and the last one is cut here: "open 1.50 ms; " becomes "open
            // 1.50 ms".
            if (Notes.size() >= 2)
            {
                Notes.resize(Notes.size() - 2);
            }
            Row.push_back(Notes);
            Table.Rows.push_back(std::move(Row));
        }
        // A workload that was not run leaves no empty table behind.
        if (!Table.Rows.empty())
        {
            Tables.push_back(std::move(Table));
        }
    }

    FTable Limits;
    Limits.Title = "limits: the same machine with no store in the way";
    Limits.Header = {"limit", "MB/s", "ops/s"};
    // Walks the samples to keep the order in which the limits were measured. Each repetition adds
    // a sample for the same limit, so the none_of test below lets only the first make a row; its
    // figures are still the medians over all of them.
    for (const FSample& S : Samples)
    {
        const std::string& W = S.Measurement.Workload;
        if (S.System != "limits" || W.rfind("limit:", 0) != 0)
        {
            continue;
        }
        if (std::none_of(Limits.Rows.begin(), Limits.Rows.end(),
                         [&](const auto& Row) { return Row[0] == W.substr(6); }))
        {
            const FMedians& M = *Find(W, "limits");
            Limits.Rows.push_back(
                {W.substr(6), Num(Get(M, Metric::MBPerSec)), Num(Get(M, Metric::OpsPerSec))});
        }
    }
    if (!Limits.Rows.empty())
    {
        Tables.push_back(std::move(Limits));
    }
    return Tables;
}

// Shared by both renderers, so the backticks around the command appear in the plain text as well.
std::string Preamble(const FReportContext& Context)
{
    std::ostringstream Out;
    if (!Context.Command.empty())
    {
        Out << "Command: `" << Context.Command << "`\n";
    }
    Out << "Medians of " << Context.Reps << " repetition(s), --scale " << Context.Scale
        << ", read batch " << Context.Batch << ". " << Context.Machine << "\n"
        << "MB/s is 10^6 bytes/s. Ratios divide each system's median by the best peer's and by "
           "the limit's (compared per operation). Peak RSS is the kernel high-water mark during "
           "the row minus the harness's own resident bytes; for memory-mapped stores it includes "
           "mapped file pages. Disk is allocated bytes after close.\n";
    return Out.str();
}

}  // namespace

// The batched and threaded variants share the limit of the plain workload, so their ratios can be
// compared with each other directly. The returned name is looked up as a workload of the system
// "limits".
std::string LimitFor(const std::string& Workload)
{
    static const std::map<std::string, std::string> Limits = {
        {"fill-64K", "limit:pwrite-64K"},           {"read-64K", "limit:pread-64K-rand"},
        {"read-64K-batch", "limit:pread-64K-rand"}, {"range-4K", "limit:pread-4K-rand"},
        {"range-4K-batch", "limit:pread-4K-rand"},  {"fill-8K", "limit:pwrite-8K"},
        {"churn-64K", "limit:pwrite-64K"},          {"range-4K-16t", "limit:pread-4K-rand"},
        {"scale-8K", "limit:pwrite-8K"},           {"scale-8K-grow", "limit:pwrite-8K"},
        {"scale-8K-full", "limit:pwrite-8K"},
    };
    auto It = Limits.find(Workload);
    return It == Limits.end() ? std::string() : It->second;
}

// There is no fallback to LimitFor: durable systems show "-" in the limit column for any workload
// not named here.
std::string DurableLimitFor(const std::string& Workload)
{
    return Workload == "fill-64K" || Workload == "fill-8K" || Workload == "churn-64K"
               ? std::string("limit:pwrite-8K+fdatasync")
               : std::string();
}

std::string RenderText(const FReportContext& Context, const std::vector<FSample>& Samples)
{
    std::ostringstream Out;
    Out << Preamble(Context);
    for (const FTable& Table : BuildTables(Context, Samples))
    {
        // The widths need the whole table, so every row is measured before the first one is
        // printed.
        std::vector<size_t> Width(Table.Header.size(), 0);
        auto Widen = [&](const std::vector<std::string>& Row)
        {
            for (size_t I = 0; I < Row.size(); ++I)
            {
                Width[I] = std::max(Width[I], Row[I].size());
            }
        };
        Widen(Table.Header);
        for (const auto& Row : Table.Rows)
        {
            Widen(Row);
        }
        auto Print = [&](const std::vector<std::string>& Row)
        {
            for (size_t I = 0; I < Row.size(); ++I)
            {
                Out << (I ? "  " : "") << Row[I];
                // The last cell gets no padding, which keeps trailing spaces out of the output. In
                // a column of width 6, "123" is followed by three spaces and then the two-space
                // gap.
                if (I + 1 < Row.size())
                {
                    Out << std::string(Width[I] - Row[I].size(), ' ');
                }
            }
            Out << "\n";
        };
        Out << "\n" << Table.Title << "\n";
        Print(Table.Header);
        for (const auto& Row : Table.Rows)
        {
            Print(Row);
        }
    }
    return Out.str();
}

std::string RenderMarkdown(const FReportContext& Context, const std::vector<FSample>& Samples)
{
    std::ostringstream Out;
    Out << Preamble(Context);
    for (const FTable& Table : BuildTables(Context, Samples))
    {
        Out << "\n### " << Table.Title << "\n\n|";
        for (const std::string& H : Table.Header)
        {
            Out << " " << H << " |";
        }
        Out << "\n|";
        for (size_t I = 0; I < Table.Header.size(); ++I)
        {
            // The name and notes columns are left-aligned; the figures between them are
            // right-aligned so their digits line up.
            Out << (I == 0 || Table.Header[I] == "notes" ? " --- |" : " ---: |");
        }
        Out << "\n";
        for (const auto& Row : Table.Rows)
        {
            Out << "|";
            for (const std::string& Cell : Row)
            {
                Out << " " << Cell << " |";
            }
            Out << "\n";
        }
    }
    return Out.str();
}

}  // namespace PellarnBench
