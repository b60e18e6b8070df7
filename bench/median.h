// The median of a run's figures: robust to the blocks that another process
// on the machine slowed down.
#ifndef KOVALOG_BENCH_MEDIAN_H
#define KOVALOG_BENCH_MEDIAN_H

#include <algorithm>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
        return *middle;
    const double upper = *middle;
    return (upper + *std::max_element(values.begin(), middle)) / 2;
}

}  // namespace bench

#endif
