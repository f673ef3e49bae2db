// What the machine can do without any store in the way: the ceilings the
// workloads are divided by in the report.
#pragma once

#include <string>
#include <vector>

#include "Workloads.h"

namespace PellarnBench
{

// Rows are named "limit:<name>"; see LimitFor() in Report.h for which
// workload each one bounds.
bool MeasureLimits(const FRunConfig& Config, std::vector<FMeasurement>& Out, std::string& Error);

}  // namespace PellarnBench
