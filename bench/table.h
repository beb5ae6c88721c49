// The figures table: every figure measured in rounds, printed as the median
// of its rounds with their minimum and maximum, for the library, for the
// baseline and for their ratio, so that a reader tells noise from change.
#ifndef TAVMTL_BENCH_TABLE_H
#define TAVMTL_BENCH_TABLE_H

#include <string>
#include <vector>

namespace tavbench {

struct Spread {
    double min = 0, median = 0, max = 0;
    bool known() const { return median > 0; }
};

// The spread of the values that were measured (those above zero).
Spread spreadOf(const std::vector<double> &values);

struct Figure {
    std::string name;
    std::string unit;
    // Per round; 0 where a round failed to measure.
    std::vector<double> library, baseline, ratio;
    bool atLeast;  // the target is a lower bound of the ratio, else an upper
    double target;
};

// A figure whose ratio is library / baseline, round by round.
Figure ratioFigure(std::string name, std::string unit, std::vector<double> library,
                   std::vector<double> baseline, bool atLeast, double target);

// The median of the rounds' ratios against the target.
bool targetMet(const Figure &figure);

void printFigures(const std::vector<Figure> &figures);

} // namespace tavbench

#endif
