#include "BenchReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

namespace benchreport {

namespace {

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    while (std::getline(stream, field, '|'))
        fields.push_back(Trim(field));
    return fields;
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<measure> <comparison> <target>", or the measure alone for a row shown
// without a goal.
bool ParseGoalText(const std::string& text, Goal& goal)
{
    std::istringstream stream(text);
    if (!(stream >> goal.measure))
        return false;
    if (!(stream >> goal.comparison))
        return true;
    std::string rest;
    if (!(stream >> goal.target) || (stream >> rest))
        return false;
    return goal.comparison == ">=" || goal.comparison == "<=";
}

// The library appends the run's settings to a benchmark's name
// ("/real_time", "/threads:8", "/iterations:5"); the goals name it without.
std::string BaseName(std::string name)
{
    for (;;) {
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            return name;
        const std::string last = name.substr(slash + 1);
        if (last != "real_time" && last != "manual_time" && last != "process_time" &&
            last.find(':') == std::string::npos)
            return name;
        name.erase(slash);
    }
}

double SecondsPerUnit(const std::string& unit)
{
    if (unit == "ns")
        return 1e-9;
    if (unit == "us")
        return 1e-6;
    if (unit == "ms")
        return 1e-3;
    return 1;
}

Run ReadRun(const nlohmann::json& entry)
{
    Run run;
    run.repetition = entry.value("repetition_index", 0);
    run.seconds = entry.value("real_time", 0.0) * SecondsPerUnit(entry.value("time_unit", std::string("ns")));
    for (const auto& [key, value] : entry.items()) {
        if (value.is_number())
            run.numbers[key] = value.get<double>();
    }
    if (entry.value("error_occurred", false))
        run.error = entry.value("error_message", std::string("failed"));
    return run;
}

// Repetition i of one side against repetition i of the other.
template <typename Combine>
std::vector<double> Paired(const std::vector<Run>& first, const std::vector<Run>& second, Combine combine)
{
    std::vector<double> values;
    for (size_t i = 0; i < std::min(first.size(), second.size()); ++i)
        values.push_back(combine(first[i], second[i]));
    return values;
}

std::string FirstError(std::initializer_list<const std::vector<Run>*> sides)
{
    for (const std::vector<Run>* runs : sides) {
        for (const Run& run : *runs) {
            if (!run.error.empty())
                return run.error;
        }
    }
    return {};
}

void Summarize(Row& row)
{
    if (row.values.empty()) {
        row.status = "no repetitions";
        return;
    }
    std::vector<double> sorted = row.values;
    std::sort(sorted.begin(), sorted.end());
    const size_t middle = sorted.size() / 2;
    row.median = sorted.size() % 2 != 0 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    row.low = sorted.front();
    row.high = sorted.back();
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, value < 100 ? "%.2f" : "%.0f", value);
    return text;
}

// Compares the median with the goal as printed, so that a row never reads
// "1.00 >= 1 no".
std::string Met(const Goal& goal, double median)
{
    if (goal.comparison.empty())
        return "-";
    const double shown = std::strtod(Number(median).c_str(), nullptr);
    const bool met = goal.comparison == ">=" ? shown >= goal.target : shown <= goal.target;
    return met ? "yes" : "no";
}

Row EvaluateFlat(const Goal& goal, const Results& results)
{
    Row row;
    const auto family = results.Family(goal.oursBenchmark);
    if (family.empty()) {
        row.status = "not measured yet";
        return row;
    }
    if (family.size() < 2) {
        row.status = "needs two sizes";
        return row;
    }
    const auto& [small, smallRuns] = *family.begin();
    const auto& [large, largeRuns] = *family.rbegin();
    row.status = FirstError({smallRuns, largeRuns});
    if (!row.status.empty())
        return row;
    row.values = Paired(*largeRuns, *smallRuns, [&](const Run& l, const Run& s) {
        return (l.seconds / static_cast<double>(large)) / (s.seconds / static_cast<double>(small));
    });
    return row;
}

Row EvaluateAgainstBaseline(const Goal& goal, const Results& results)
{
    Row row;
    const std::vector<Run>* ours = results.Find(goal.oursBenchmark);
    const std::vector<Run>* baseline = results.Find(goal.baselineBenchmark);
    if (ours == nullptr && baseline == nullptr) {
        row.status = "not measured yet";
        return row;
    }
    if (ours == nullptr || baseline == nullptr) {
        row.status = "missing " + (ours == nullptr ? goal.oursBenchmark : goal.baselineBenchmark);
        return row;
    }
    row.status = FirstError({ours, baseline});
    if (!row.status.empty())
        return row;
    if (goal.measure == "speedup")
        row.values = Paired(*ours, *baseline, [](const Run& o, const Run& b) { return b.seconds / o.seconds; });
    else
        row.values = Paired(*ours, *baseline, [](const Run& o, const Run& b) { return o.seconds / b.seconds; });
    return row;
}

Row EvaluateCounter(const Goal& goal, const Results& results)
{
    Row row;
    const std::vector<Run>* ours = results.Find(goal.oursBenchmark);
    if (ours == nullptr) {
        row.status = "not measured yet";
        return row;
    }
    row.status = FirstError({ours});
    if (!row.status.empty())
        return row;
    for (const Run& run : *ours) {
        const auto found = run.numbers.find(goal.measure);
        if (found == run.numbers.end()) {
            row.status = "no counter " + goal.measure;
            row.values.clear();
            return row;
        }
        row.values.push_back(found->second);
    }
    return row;
}

std::string MeasureLabel(const Goal& goal)
{
    if (goal.measure == "ratio")
        return "ours/base";
    if (goal.measure == "flat")
        return "per item";
    return goal.measure;
}

std::string GoalText(const Goal& goal)
{
    if (goal.comparison.empty())
        return "-";
    char target[32];
    std::snprintf(target, sizeof target, "%g", goal.target);
    return goal.comparison + " " + target;
}

// Column widths count characters, not bytes, so that UTF-8 texts line up.
size_t Width(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string FormatColumns(const std::vector<std::vector<std::string>>& lines)
{
    std::vector<size_t> widths;
    for (const auto& cells : lines) {
        widths.resize(std::max(widths.size(), cells.size()));
        for (size_t i = 0; i < cells.size(); ++i)
            widths[i] = std::max(widths[i], Width(cells[i]));
    }
    std::string out;
    for (const auto& cells : lines) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size())
                line.append(widths[i] - Width(cells[i]) + 2, ' ');
        }
        out += Trim(line) + "\n";
    }
    return out;
}

constexpr const char* legend =
    "speedup    baseline time / ours: higher is better\n"
    "ours/base  ours time / baseline's: lower is better\n"
    "per item   time per item at the largest size / at the smallest: 1.00 is flat (linear in the count), "
    "lower is better\n"
    "median and min-max are over the repetitions, paired in order (repetition i of ours with repetition i "
    "of the baseline)\n";

} // namespace

bool ParseGoals(std::istream& input, std::vector<Goal>& goals, std::string& error)
{
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::vector<std::string> fields = SplitFields(text);
        Goal goal;
        goal.line = number;
        if (fields.size() == 5) {
            goal.what = fields[0];
            goal.baseline = fields[1];
            goal.oursBenchmark = fields[3];
            goal.baselineBenchmark = fields[4] == "-" ? std::string() : fields[4];
        }
        if (fields.size() != 5 || goal.what.empty() || goal.oursBenchmark.empty() || !ParseGoalText(fields[2], goal)) {
            error = "line " + std::to_string(number) + ": expected what | baseline | goal | ours | baseline benchmark";
            return false;
        }
        const bool needsBaseline = goal.measure == "speedup" || goal.measure == "ratio";
        if (needsBaseline == goal.baselineBenchmark.empty()) {
            error = "line " + std::to_string(number) +
                    (needsBaseline ? ": a speedup or a ratio needs a baseline benchmark"
                                   : ": a flat or counter goal takes no baseline benchmark");
            return false;
        }
        goals.push_back(goal);
    }
    return true;
}

bool Results::Add(const std::string& json, std::string& error)
{
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("benchmarks") ||
        !document["benchmarks"].is_array()) {
        error = "not the JSON output of a finished benchmark program";
        return false;
    }
    std::map<std::string, std::vector<Run>> added;
    for (const nlohmann::json& entry : document["benchmarks"]) {
        if (!entry.is_object() || entry.value("run_type", std::string("iteration")) != "iteration")
            continue;
        const std::string name = BaseName(entry.value("run_name", entry.value("name", std::string())));
        added[name].push_back(ReadRun(entry));
        repetitions = std::max(repetitions, entry.value("repetitions", 1));
    }
    for (auto& [name, list] : added) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Run& a, const Run& b) { return a.repetition < b.repetition; });
        std::vector<Run>& all = runs[name];
        all.insert(all.end(), list.begin(), list.end());
    }
    const nlohmann::json context = document.value("context", nlohmann::json::object());
    if (date.empty()) {
        date = context.value("date", std::string());
        host = context.value("host_name", std::string());
        cpus = context.value("num_cpus", 0);
        mhz = context.value("mhz_per_cpu", 0.0);
    }
    debugLibrary = debugLibrary || context.value("library_build_type", std::string()) == "debug";
    return true;
}

const std::vector<Run>* Results::Find(const std::string& name) const
{
    const auto found = runs.find(name);
    return found == runs.end() ? nullptr : &found->second;
}

std::map<std::int64_t, const std::vector<Run>*> Results::Family(const std::string& prefix) const
{
    std::map<std::int64_t, const std::vector<Run>*> family;
    for (auto found = runs.lower_bound(prefix + "/"); found != runs.end(); ++found) {
        if (found->first.compare(0, prefix.size() + 1, prefix + "/") != 0)
            break;
        const std::string rest = found->first.substr(prefix.size() + 1);
        if (IsNumber(rest) && rest.size() < 18)
            family[std::stoll(rest)] = &found->second;
    }
    return family;
}

std::string Results::Context() const
{
    if (runs.empty())
        return "No benchmark results.\n";
    std::string text = "Benchmarks run " + date + " on " + host + ", " + std::to_string(cpus) + " CPUs";
    if (mhz > 0)
        text += " at " + std::to_string(static_cast<int>(mhz)) + " MHz";
    text += "; " + std::to_string(repetitions) + " repetitions of each, in random order.\n";
    if (debugLibrary)
        text += "The benchmark library is a debug build: the figures are not representative.\n";
    return text;
}

Row Evaluate(const Goal& goal, const Results& results)
{
    Row row;
    if (goal.measure == "flat")
        row = EvaluateFlat(goal, results);
    else if (!goal.baselineBenchmark.empty())
        row = EvaluateAgainstBaseline(goal, results);
    else
        row = EvaluateCounter(goal, results);
    if (!row.status.empty())
        return row;
    Summarize(row);
    if (row.status.empty())
        row.met = Met(goal, row.median);
    return row;
}

std::string Table(const std::vector<Goal>& goals, const Results& results, bool measuredOnly)
{
    std::vector<std::vector<std::string>> lines = {{"what", "baseline", "measure", "median", "min-max", "goal", "met"}};
    for (const Goal& goal : goals) {
        const Row row = Evaluate(goal, results);
        if (measuredOnly && row.status == "not measured yet")
            continue;
        if (!row.status.empty()) {
            lines.push_back({goal.what, goal.baseline, MeasureLabel(goal), row.status, "", GoalText(goal), "-"});
            continue;
        }
        lines.push_back({goal.what, goal.baseline, MeasureLabel(goal), Number(row.median),
                         Number(row.low) + "-" + Number(row.high), GoalText(goal), row.met});
    }
    return results.Context() + "\n" + FormatColumns(lines) + "\n" + legend;
}

} // namespace benchreport
