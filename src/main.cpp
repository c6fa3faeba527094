/*
 * Program entry; the exit status is whatever shell_main returns.
 */
#include "shell_main.hpp"

int main() { return lumivora::shell::shell_main(); }
