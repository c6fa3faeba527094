#include <mutex>

#include "shell.hpp"

namespace lumivora::shell {

namespace {
std::mutex zoom_mutex;
double zoom_value = 1.0;
}  // namespace

double zoom_level() {
    std::lock_guard lock(zoom_mutex);
    return zoom_value;
}

}  // namespace lumivora::shell
