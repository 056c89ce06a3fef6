/*
 * Tests the benchmark report from goal lines to printed table: ParseGoals reads the goals, Results
 * takes the benchmark JSON, Evaluate turns one goal into a row, and Table prints the rows.
 * ParseOne and Loaded do the first two steps for the tests; they use EXPECT, so a failure there is
 * reported and the test goes on. The rows are computed from the sample in kOutput, which mixes
 * repetition order, time units, an aggregate and a failed run. The expected figures follow from
 * its numbers, so a change there must be carried into the cases.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BenchReport.h"

namespace {

using benchreport::Evaluate;
using benchreport::Goal;
using benchreport::ParseGoals;
using benchreport::Results;

Goal ParseOne(const std::string& line)
{
    std::istringstream input(line);
    std::vector<Goal> goals;
    std::string error;
    EXPECT_TRUE(ParseGoals(input, goals, error)) << line << ": " << error;
    // A refused line leaves no goal to index, so a default one is returned and the test fails by
    // its expectations instead of reading past the end.
    return goals.empty() ? Goal() : goals[0];
}

TEST(BenchReportGoals, ReadsEachKindAndRefusesMalformedLines)
{
    const Goal speedup = ParseOne("# comment\n\nDecode | platform | speedup >= 1.5 | d/ours | d/baseline\n");
    EXPECT_EQ(speedup.what, "Decode");
    EXPECT_EQ(speedup.baseline, "platform");
    EXPECT_EQ(speedup.measure, "speedup");
    EXPECT_EQ(speedup.comparison, ">=");
    EXPECT_DOUBLE_EQ(speedup.target, 1.5);
    EXPECT_EQ(speedup.oursBenchmark, "d/ours");
    EXPECT_EQ(speedup.baselineBenchmark, "d/baseline");
    EXPECT_EQ(speedup.line, 3);

    const Goal reference = ParseOne("Copy | small | ratio | c/1048576 | c/16");
    EXPECT_EQ(reference.measure, "ratio");
    // A goal may state a measure without a target; Evaluate then gives its figure with "-" as the
    // verdict.
    EXPECT_TRUE(reference.comparison.empty());
    const Goal counter = ParseOne("Memory | - | KiB <= 64 | m/ours | -");
    EXPECT_EQ(counter.measure, "KiB");
    // A "-" in the baseline column is read as no benchmark, not as one with that name.
    EXPECT_TRUE(counter.baselineBenchmark.empty());

    // Each entry breaks one rule and is otherwise well formed, so a line that gets accepted points
    // to the check that failed. The last one has an empty first field.
    const char* const malformed[] = {
        "Decode | platform | speedup >= 1.5 | d/ours",          // a field short
        "Decode | platform | speedup => 1.5 | d/ours | d/base", // no such comparison
        "Decode | platform | speedup >= fast | d/ours | d/base",
        "Decode | platform | speedup >= 1 2 | d/ours | d/base",
        "Decode | platform | speedup >= 1.5 | d/ours | -",      // a speedup needs its baseline
        "Load | - | flat <= 1.5 | l/ours | l/baseline",         // flat takes none
        " | platform | speedup >= 1.5 | d/ours | d/base",
    };
    for (const char* line : malformed) {
        std::istringstream input(std::string("# first\n") + line + "\n");
        std::vector<Goal> goals;
        std::string error;
        EXPECT_FALSE(ParseGoals(input, goals, error)) << line;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

// The JSON the benchmark library writes with repetitions: the runs of
// interleaved repetitions in the order they ran, then the aggregates.
const char* const kOutput = R"({
  "context": {"date": "2026-01-02T03:04:05+00:00", "host_name": "box", "num_cpus": 8, "mhz_per_cpu": 3000,
              "library_build_type": "release"},
  "benchmarks": [
    {"name": "d/ours/real_time", "run_name": "d/ours/real_time", "run_type": "iteration", "repetitions": 3,
     "repetition_index": 2, "real_time": 4.0, "time_unit": "ms"},
    {"name": "d/baseline/real_time", "run_name": "d/baseline/real_time", "run_type": "iteration",
     "repetitions": 3, "repetition_index": 0, "real_time": 2000.0, "time_unit": "us"},
    {"name": "d/ours/real_time", "run_name": "d/ours/real_time", "run_type": "iteration", "repetitions": 3,
     "repetition_index": 0, "real_time": 1.0, "time_unit": "ms"},
    {"name": "d/baseline/real_time", "run_name": "d/baseline/real_time", "run_type": "iteration",
     "repetitions": 3, "repetition_index": 2, "real_time": 2000.0, "time_unit": "us"},
    {"name": "d/ours/real_time", "run_name": "d/ours/real_time", "run_type": "iteration", "repetitions": 3,
     "repetition_index": 1, "real_time": 2.0, "time_unit": "ms"},
    {"name": "d/baseline/real_time", "run_name": "d/baseline/real_time", "run_type": "iteration",
     "repetitions": 3, "repetition_index": 1, "real_time": 2000.0, "time_unit": "us"},
    {"name": "d/ours/real_time_median", "run_name": "d/ours/real_time", "run_type": "aggregate",
     "aggregate_name": "median", "repetitions": 3, "real_time": 99.0, "time_unit": "ms"},
    {"name": "n/ours/100/iterations:5/manual_time", "run_name": "n/ours/100/iterations:5/manual_time",
     "run_type": "iteration", "repetition_index": 0, "real_time": 100.0, "time_unit": "ns"},
    {"name": "n/ours/250/iterations:5/manual_time", "run_name": "n/ours/250/iterations:5/manual_time",
     "run_type": "iteration", "repetition_index": 0, "real_time": 9999.0, "time_unit": "ns"},
    {"name": "n/ours/500/iterations:5/manual_time", "run_name": "n/ours/500/iterations:5/manual_time",
     "run_type": "iteration", "repetition_index": 0, "real_time": 600.0, "time_unit": "ns"},
    {"name": "s/ours/10", "run_name": "s/ours/10", "run_type": "iteration", "repetition_index": 0,
     "real_time": 1.0, "time_unit": "ns"},
    {"name": "m/ours", "run_name": "m/ours", "run_type": "iteration", "repetition_index": 0,
     "real_time": 1.0, "time_unit": "ns", "KiB": 48.0},
    {"name": "m/ours", "run_name": "m/ours", "run_type": "iteration", "repetition_index": 1,
     "real_time": 1.0, "time_unit": "ns", "KiB": 80.0},
    {"name": "e/ours", "run_name": "e/ours", "run_type": "iteration", "repetition_index": 0,
     "real_time": 0, "time_unit": "ns", "error_occurred": true, "error_message": "the peer did not connect"},
    {"name": "e/baseline", "run_name": "e/baseline", "run_type": "iteration", "repetition_index": 0,
     "real_time": 5, "time_unit": "ns"},
    {"name": "h/ours", "run_name": "h/ours", "run_type": "iteration", "repetition_index": 0,
     "real_time": 1.0, "time_unit": "ns"},
    {"name": "r/ours", "run_name": "r/ours", "run_type": "iteration", "repetition_index": 0,
     "real_time": 0.996, "time_unit": "ns"},
    {"name": "r/baseline", "run_name": "r/baseline", "run_type": "iteration", "repetition_index": 0,
     "real_time": 1.0, "time_unit": "ns"}
  ]
})";

Results Loaded()
{
    Results results;
    std::string error;
    EXPECT_TRUE(results.Add(kOutput, error)) << error;
    return results;
}

// Runs must be paired by repetition_index. The file lists ours as 4, 1, 2 ms, so pairing in file
// order would give speedups of 0.5, 2, 1 instead of 2, 1, 0.5. The baseline's 2000 us must first
// become 2 ms, and the aggregate of 99 ms must stay out of the values.
TEST(BenchReportRows, PairsRepetitionsInOrderAndComparesTheMedian)
{
    const Results results = Loaded();
    struct Case {
        const char* line;
        std::vector<double> values;
        double median;
        const char* met;
    };
    // Speedup is baseline over ours, 2/1, 2/2 and 2/4, and ratio is the inverse. An even number of
    // values takes the mean of the middle two: 48 and 80 KiB give 64, which just meets the goal of
    // at most 64.
    const Case cases[] = {
        // Ours took 1, 2 and 4 ms against 2 ms each time (given in microseconds).
        {"Decode | - | speedup >= 1.0 | d/ours | d/baseline", {2.0, 1.0, 0.5}, 1.0, "yes"},
        {"Decode | - | ratio <= 0.9 | d/ours | d/baseline", {0.5, 1.0, 2.0}, 1.0, "no"},
        {"Decode | - | speedup | d/ours | d/baseline", {2.0, 1.0, 0.5}, 1.0, "-"},
        // 100 items in 100 ns, 500 in 600 ns: 1.2 ns per item against 1; the middle size is not used.
        {"Close | - | flat <= 1.5 | n/ours | -", {1.2}, 1.2, "yes"},
        {"Memory | - | KiB <= 64 | m/ours | -", {48.0, 80.0}, 64.0, "yes"},
        // Compared as printed: 0.996 shows as 1.00, and 1 / 0.996 as 1.00 too.
        {"Rounded | - | ratio <= 1.0 | r/ours | r/baseline", {0.996}, 0.996, "yes"},
        {"Rounded | - | speedup >= 1.0 | r/ours | r/baseline", {1.0 / 0.996}, 1.0 / 0.996, "yes"},
        {"Rounded | - | speedup >= 1.01 | r/ours | r/baseline", {1.0 / 0.996}, 1.0 / 0.996, "no"},
    };
    for (const Case& c : cases) {
        // Names the goal line in each failure of this pass, including those raised inside
        // ParseOne.
        SCOPED_TRACE(c.line);
        const benchreport::Row row = Evaluate(ParseOne(c.line), results);
        EXPECT_EQ(row.status, "");
        // This has to be an ASSERT, because the loop below indexes row.values by the expected
        // count.
        ASSERT_EQ(row.values.size(), c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_NEAR(row.values[i], c.values[i], 1e-9);
        // The row keeps the unrounded median; only the verdict uses the printed form. 1 / 0.996 is
        // about 1.0040, so it prints as 1.00 and misses a goal of 1.01.
        EXPECT_NEAR(row.median, c.median, 1e-9);
        EXPECT_EQ(row.met, c.met);
    }
}

TEST(BenchReportRows, SaysWhyARowHasNoFigure)
{
    const Results results = Loaded();
    // The sample has no runs for later, only our side for h, a failed run for e, a single size for
    // s, and a KiB counter but none called bytes for m. A run's own error message becomes the
    // status word for word.
    const struct {
        const char* line;
        const char* status;
    } cases[] = {
        {"Later | - | speedup >= 1.0 | later/ours | later/baseline", "not measured yet"},
        {"Later | - | flat <= 1.5 | later/ours | -", "not measured yet"},
        {"Half | - | speedup >= 1.0 | h/ours | h/baseline", "missing h/baseline"},
        {"Failed | - | speedup >= 1.0 | e/ours | e/baseline", "the peer did not connect"},
        {"One size | - | flat <= 1.5 | s/ours | -", "needs two sizes"},
        {"No counter | - | bytes <= 64 | m/ours | -", "no counter bytes"},
    };
    for (const auto& c : cases) {
        const benchreport::Row row = Evaluate(ParseOne(c.line), results);
        EXPECT_EQ(row.status, c.status) << c.line;
        // Without a figure there is no verdict either, although each of these goals sets a target.
        EXPECT_EQ(row.met, "-") << c.line;
    }
}

TEST(BenchReportTable, PrintsEveryRowOrOnlyTheMeasuredOnes)
{
    // One goal has runs in the sample and the other has none, so the two Table calls below must
    // differ.
    std::istringstream input("Decode | platform | speedup >= 1.0 | d/ours | d/baseline\n"
                             "Later | platform | speedup >= 0.9 | later/ours | later/baseline\n");
    std::vector<Goal> goals;
    std::string error;
    ASSERT_TRUE(ParseGoals(input, goals, error));
    const Results results = Loaded();

    const std::string all = benchreport::Table(goals, results, false);
    // Date, host and processor figures come from the JSON context, the repetition count from the
    // runs.
    EXPECT_NE(all.find("2026-01-02T03:04:05+00:00 on box, 8 CPUs at 3000 MHz; 3 repetitions"), std::string::npos);
    // The row shows the median, then the lowest and highest value. Spacing is part of the check:
    // the figure column is as wide as "not measured yet" in the other row, and the target 1.0
    // prints as 1.
    EXPECT_NE(all.find("Decode  platform  speedup  1.00              0.50-2.00  >= 1    yes\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("Later   platform  speedup  not measured yet             >= 0.9  -\n"), std::string::npos)
        << all;

    // With true as the last argument, a row without a figure is left out altogether.
    const std::string measured = benchreport::Table(goals, results, true);
    EXPECT_NE(measured.find("Decode"), std::string::npos);
    EXPECT_EQ(measured.find("Later"), std::string::npos);
}

TEST(BenchReportTable, RefusesWhatIsNotAFinishedRun)
{
    // A program that ends early leaves its JSON cut off.
    const std::string cut = std::string(kOutput).substr(0, 400);
    // Besides the cut text, these are valid JSON without any benchmarks, valid JSON that is not an
    // object, and no text at all. Each must be refused with a message, not taken as a run with no
    // results.
    for (const std::string& text : {cut, std::string("{}"), std::string("[1, 2]"), std::string("")}) {
        // A new Results for each text keeps one refusal from affecting the next.
        Results results;
        std::string error;
        EXPECT_FALSE(results.Add(text, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
