#include <unistd.h>

#include "probe/cpu_usage.hpp"
#include "probe/platform.hpp"
#include "probe/report.hpp"

// Arguments and environment are ignored on purpose: the probe has no options.
int main() {
    const int processors = probe::processorCount();
    probe::openMissingStandardStreams();

    const auto usage = probe::cpuUsage();
    if (!usage) {
        probe::writeFully(STDERR_FILENO, probe::errorLine(usage.error()));
        ::_exit(1);
    }
    probe::writeFully(STDOUT_FILENO,
                      probe::percentageLine(*usage / static_cast<double>(processors)));
}
