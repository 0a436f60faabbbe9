/*
 * Hands the arguments to `corvane_main`; if that returns, the exit status is 0.
 */
#include "shell/entry.hpp"

int main(int argc, char** argv) { corvane::corvane_main(argc, argv); }
