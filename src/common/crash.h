// The fatal-signal handler: a stack trace on standard error and status 1.
#pragma once

// Writes "Error: signal N:" and the symbolised stack to standard error and
// ends the process with _exit(1). Only async-signal-safe calls.
void vn_crash_handler(int signal_number);

// Installs vn_crash_handler for SIGSEGV and SIGABRT.
void vn_crash_handler_install();
