#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

// The benchmark report: the goals table (bench/goals.txt) read against the
// JSON output of the Google Benchmark programs, printed as one table.
namespace benchreport {

// One row of the goals table.
struct Goal {
    std::string what;
    std::string baseline;
    // "speedup", "ratio", "flat" or the name of a counter of the ours benchmark.
    std::string measure;
    // ">=" or "<="; empty when there is no goal.
    std::string comparison;
    double target = 0;
    std::string oursBenchmark;
    std::string baselineBenchmark;
    int line = 0;
};

// Reads the table; on a malformed line returns false with `error` naming it.
bool ParseGoals(std::istream& input, std::vector<Goal>& goals, std::string& error);

// One repetition of one benchmark.
struct Run {
    int repetition = 0;
    double seconds = 0;
    std::map<std::string, double> numbers;
    std::string error;
};

class Results {
public:
    // Adds the repetitions in one program's JSON output; false, with
    // `error`, when the text is not such an output.
    bool Add(const std::string& json, std::string& error);

    // The repetitions of a benchmark, in order; null when it did not run.
    // Names are given without the suffixes the library appends
    // ("/real_time", "/manual_time", "/threads:8", ...).
    const std::vector<Run>* Find(const std::string& name) const;

    // The benchmarks named `prefix/<number>`, by number.
    std::map<std::int64_t, const std::vector<Run>*> Family(const std::string& prefix) const;

    // A line saying when and where the programs ran, and how often.
    std::string Context() const;

private:
    std::map<std::string, std::vector<Run>> runs;
    std::string date;
    std::string host;
    int cpus = 0;
    double mhz = 0;
    bool debugLibrary = false;
    int repetitions = 0;
};

// A row as measured: the figure's median and range over the repetitions,
// or a status saying why there is none.
struct Row {
    std::string status;
    std::vector<double> values;
    double median = 0;
    double low = 0;
    double high = 0;
    // "yes", "no", or "-" when the row has no goal or no figure.
    std::string met = "-";
};

Row Evaluate(const Goal& goal, const Results& results);

// The table and its legend. `measuredOnly` leaves out the rows without
// results (a run of some programs only).
std::string Table(const std::vector<Goal>& goals, const Results& results, bool measuredOnly);

} // namespace benchreport
