#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "lumivora/url.hpp"

namespace lumivora::platform {

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct LogicalSize {
    double width = 0, height = 0;
};

struct LogicalPosition {
    double x = 0, y = 0;
};

// What a window opens: a web address, or a page of the embedded assets given
// by its path (such as "index.html").
class WebviewUrl {
public:
    static WebviewUrl external(Url url) { return WebviewUrl(std::move(url)); }
    static WebviewUrl app(std::string path) { return WebviewUrl(std::move(path)); }

    bool is_external() const { return std::holds_alternative<Url>(target_); }
    const Url& url() const { return std::get<Url>(target_); }
    const std::string& app_path() const { return std::get<std::string>(target_); }

private:
    explicit WebviewUrl(Url url) : target_(std::move(url)) {}
    explicit WebviewUrl(std::string path) : target_(std::move(path)) {}
    std::variant<Url, std::string> target_;
};

enum class TitleBarStyle { visible, transparent };

}  // namespace lumivora::platform
