#pragma once
// Text zoom, one level shared by every window.

namespace lumivora::shell {

// The stored level.
double zoom_level();

// The bound applies before rounding; the stored value is the double nearest
// to k/10.
enum class ZoomStep { in, out, reset };
double zoom_candidate(double current, ZoomStep step);
double round_zoom(double candidate);
// Reads, steps and stores the level; returns the stored value. The lock is
// held only while the value is read and while the new one is stored.
double update_zoom_level(ZoomStep step);

}  // namespace lumivora::shell
