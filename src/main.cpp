#include "shell.hpp"

int main() { return lumivora::shell::shell_main(); }
