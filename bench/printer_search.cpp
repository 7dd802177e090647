// Time of a printer search: the mDNS stage alone against the stated cost of about 1.5 s (at
// most 2 s) per local IPv4 address, and the whole scanner (probe and SNMP of each candidate)
// with candidates probed one after the other (the reference) and a few at a time, with when the
// first printer was told. Run it as is for a network without printers, or inside the test
// network of tests/e2e/discovery_netns.sh, where --second-printer adds a printer without SNMP:
//   tests/e2e/discovery_netns.sh tools/device-sim/pellora-device-sim --second-printer --
//   build/bin/bench_printer_search
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_support.h"
#include "discovery/printer_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Search {
    double whole = 0;
    double first_row = 0;  // when the first printer was told; the whole time if none was
    std::size_t found = 0;
};

Search search(int parallel_probes) {
    pellora::PrinterScanner scanner(5.0);
    scanner.parallel_probes = parallel_probes;
    std::optional<double> first;
    const auto start = Clock::now();
    const auto found = scanner.scan([&](const std::vector<pellora::PrinterRecord>&) {
        if (!first) {
            first = seconds_since(start);
        }
    });
    const double whole = seconds_since(start);
    return {whole, first.value_or(whole), found.size()};
}

}  // namespace

int main() {
    using namespace pellora;
    constexpr int RUNS = 3;
    const std::size_t addresses = get_network_interfaces().size();
    const double reference = 1.5 * static_cast<double>(addresses);

    std::vector<double> mdns, one_by_one, concurrent, first_one_by_one, first_concurrent;
    std::size_t candidates = 0, found = 0;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = Clock::now();
        candidates = scan_for_printers().size();
        mdns.push_back(seconds_since(start));
        const Search a = search(1);
        one_by_one.push_back(a.whole);
        first_one_by_one.push_back(a.first_row);
        const Search b = search(PrinterScanner(5.0).parallel_probes);
        concurrent.push_back(b.whole);
        first_concurrent.push_back(b.first_row);
        found = b.found;
    }
    const double m = bench::median(mdns);
    const double s = bench::median(one_by_one), c = bench::median(concurrent);
    std::printf("local IPv4 addresses searched: %zu; reference 1.5 s each = %.2f s\n", addresses,
                reference);
    std::printf("mDNS stage:              median %.2f s of %d runs, %zu candidates; ratio %.2f\n",
                m, RUNS, candidates, m / reference);
    std::printf("whole, one by one:       median %.2f s, first printer told at %.2f s\n", s,
                bench::median(first_one_by_one));
    std::printf(
        "whole, %d at a time:      median %.2f s, first printer told at %.2f s; "
        "%zu printers\n",
        PrinterScanner(5.0).parallel_probes, c, bench::median(first_concurrent), found);
    std::printf(
        "ratio concurrent / one by one: %.2f; probe and SNMP beyond the mDNS stage: "
        "%.2f s\n",
        s > 0 ? c / s : 0.0, c - m);
    return 0;
}
