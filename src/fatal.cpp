#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell.hpp"

namespace lumivora::shell {

void fatal_stop(std::string_view message) {
    std::string line = "lumivora: fatal error: ";
    line.append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace lumivora::shell
