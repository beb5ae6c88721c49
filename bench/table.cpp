/*
 * Turns per-round measurements into printed rows. A value of 0 marks a round that failed; it keeps
 * its place in the vectors, so that library and baseline rounds stay paired, and is left out when
 * a spread is taken.
 */
#include "table.h"

#include <stdio.h>

#include <algorithm>

namespace tavbench {

namespace {

double medianOfSorted(const std::vector<double> &v) {
    const size_t n = v.size();
    // Needs a sorted, non-empty vector. An even count averages the middle two: 1, 2, 4, 10 gives
    // 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rates in the thousands read best whole, times and ratios with decimals.
std::string number(double value) {
    char text[32];
    // 1234.6 prints as 1235, 12.34 as 12.3 and 0.5 as 0.500.
    snprintf(text, sizeof text, value >= 1000 ? "%.0f" : value >= 10 ? "%.1f" : "%.3f",
             value);
    return text;
}

std::string spreadText(const Spread &s) {
    if (!s.known()) return "-";
    return number(s.median) + " [" + number(s.min) + ", " + number(s.max) + "]";
}

} // namespace

Spread spreadOf(const std::vector<double> &values) {
    std::vector<double> measured;
    for (double v : values) {
        if (v > 0) measured.push_back(v);
    }
    // With no measured round the spread stays all zero, which known() reports as false.
    if (measured.empty()) return Spread{};
    std::sort(measured.begin(), measured.end());
    return Spread{measured.front(), medianOfSorted(measured), measured.back()};
}

Figure ratioFigure(std::string name, std::string unit, std::vector<double> library,
                   std::vector<double> baseline, bool atLeast, double target) {
    std::vector<double> ratio;
    for (size_t i = 0; i < library.size() && i < baseline.size(); ++i) {
        const bool measured = library[i] > 0 && baseline[i] > 0;
        // A round missing on either side gets ratio 0, which also avoids dividing by zero.
        ratio.push_back(measured ? library[i] / baseline[i] : 0);
    }
    // The ratios are computed first, because the moves empty both input vectors.
    return Figure{std::move(name), std::move(unit), std::move(library),
                  std::move(baseline), std::move(ratio), atLeast, target};
}

bool targetMet(const Figure &f) {
    const Spread r = spreadOf(f.ratio);
    // A median equal to the target meets it; a figure without any ratio does not.
    return r.known() && (f.atLeast ? r.median >= f.target : r.median <= f.target);
}

void printFigures(const std::vector<Figure> &figures) {
    printf("\n%-50s %-5s %-26s %-26s %-24s %-8s %s\n", "Figure", "unit",
           "library", "baseline", "ratio", "target", "met");
    for (const Figure &f : figures) {
        const Spread ratio = spreadOf(f.ratio);
        const std::string target = std::string(f.atLeast ? ">= " : "<= ") + number(f.target);
        // A figure with no ratio shows "not measured", so it is not mistaken for a missed target.
        printf("%-50s %-5s %-26s %-26s %-24s %-8s %s\n", f.name.c_str(), f.unit.c_str(),
               spreadText(spreadOf(f.library)).c_str(),
               spreadText(spreadOf(f.baseline)).c_str(), spreadText(ratio).c_str(),
               target.c_str(), ratio.known() ? (targetMet(f) ? "yes" : "NO") : "not measured");
    }
    printf("(each cell: median [min, max] of the rounds; the ratio is taken round by "
           "round, its median against the target)\n");
}

} // namespace tavbench
