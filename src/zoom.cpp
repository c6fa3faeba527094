/*
 * Keeps one zoom level for the whole program behind a mutex, stepped by 0.1 and held between 0.6
 * and 2.0. update_zoom_level reads the level, computes the next one, then takes the lock a second
 * time to store it, rounded to tenths.
 */
#include <cmath>
#include <mutex>

#include "zoom.hpp"

namespace lumivora::shell {

namespace {
std::mutex zoom_mutex;
double zoom_value = 1.0;

constexpr double zoom_step = 0.1;
constexpr double zoom_min = 0.6;
constexpr double zoom_max = 2.0;
}  // namespace

double zoom_level() {
    std::lock_guard lock(zoom_mutex);
    return zoom_value;
}

double zoom_candidate(double current, ZoomStep step) {
    switch (step) {
        case ZoomStep::in: {
            const double raised = current + zoom_step;
            // The bound is applied before rounding, so a step from 1.95 gives 2.0, not 2.05.
            return raised >= zoom_max ? zoom_max : raised;
        }
        case ZoomStep::out: {
            const double lowered = current - zoom_step;
            return lowered <= zoom_min ? zoom_min : lowered;
        }
        case ZoomStep::reset: break;
    }
    // Reset, and any value outside the enum, returns 1.0.
    return 1.0;
}

// std::round takes halves away from zero, and k / 10.0 is the double nearest
// to k/10, so 1.1 + 0.1 (1.2000000000000002) is stored as 1.2.
double round_zoom(double candidate) { return std::round(candidate * 10.0) / 10.0; }

double update_zoom_level(ZoomStep step) {
    const double current = zoom_level();
    const double candidate = zoom_candidate(current, step);
    std::lock_guard lock(zoom_mutex);
    zoom_value = round_zoom(candidate);
    return zoom_value;
}

}  // namespace lumivora::shell
