// zutils_bench_report [--measured-only] <goals.txt> <results.json>...
// Prints the benchmark report. It exits 0 whatever the goals say (the
// figures are for people); only a missing or malformed goals table fails.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchReport.h"

int main(int argc, char** argv)
{
    // Lines end in "\n" alone, as the shell that reads them expects.
    _setmode(_fileno(stdout), _O_BINARY);
    int first = 1;
    const bool measuredOnly = argc > 1 && std::strcmp(argv[1], "--measured-only") == 0;
    if (measuredOnly)
        ++first;
    if (argc - first < 1) {
        std::fprintf(stderr, "usage: zutils_bench_report [--measured-only] <goals.txt> <results.json>...\n");
        return 2;
    }
    std::ifstream goalsFile(argv[first]);
    if (!goalsFile) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[first]);
        return 1;
    }
    std::vector<benchreport::Goal> goals;
    std::string error;
    if (!benchreport::ParseGoals(goalsFile, goals, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[first], error.c_str());
        return 1;
    }
    benchreport::Results results;
    std::string problems;
    for (int i = first + 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file || !results.Add(text.str(), error))
            problems += std::string(argv[i]) + ": " + (file ? error : "cannot be read") + "\n";
    }
    std::fputs(benchreport::Table(goals, results, measuredOnly).c_str(), stdout);
    if (!problems.empty())
        std::printf("\nLeft out:\n%s", problems.c_str());
    return 0;
}
