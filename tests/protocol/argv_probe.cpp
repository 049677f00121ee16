// A utility for the protocol tests: reports how it was started (argument
// vector, working directory, standard input, KVA_PROBE_* variables) on its
// standard output, and also into the file named by KVA_PROBE_REPORT when set,
// since the put wrapper's output is never shown to the client.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string probeVariables() {
    std::vector<std::string> found;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KVA_PROBE_", 10) == 0 && std::strncmp(*entry, "KVA_PROBE_REPORT=", 17) != 0) {
            found.emplace_back(*entry);
        }
    }
    std::sort(found.begin(), found.end());
    std::string text;
    for (const std::string& variable : found) text += "env " + variable + "\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string report = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) report += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
    char cwd[4096];
    report += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    report += "stdin=" + input + "\n";
    report += probeVariables();

    std::fwrite(report.data(), 1, report.size(), stdout);
    if (const char* reportPath = std::getenv("KVA_PROBE_REPORT")) {
        FILE* file = std::fopen(reportPath, "wb");
        if (file == nullptr) return 70;
        std::fwrite(report.data(), 1, report.size(), file);
        if (std::fclose(file) != 0) return 71;
    }
    return 0;
}
