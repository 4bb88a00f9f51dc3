// Signal handling. Fault signals (segmentation violation, illegal instruction,
// floating-point error) end the process at once with status 16, writing nothing: memory may
// be corrupt. An interrupt or termination (SIGTERM, or SIGHUP when the terminal goes away)
// only sets a flag; the program leaves at the next safe point (a prompt, a progress step,
// the dispatcher) through the exit routine that the front end registers, which writes the
// seed file but no half-done keyring change. The handlers restart interrupted system calls
// (SA_RESTART), so a flag that no safe point looks at (a read of a pipe that waits) would
// wait with it: a second interrupt or termination while one is pending ends the process at
// once (15 for an interrupt, 16 otherwise, with the same message), writing nothing. Either
// way the file registered with set_interrupt_unlink (the temporary file an output is being
// written into) is removed first, so that no part of an output, plaintext above all, stays.
#pragma once

namespace owl {

/// Installs the handlers for SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM and SIGHUP, each only when
/// the signal is not already being ignored.
void install_signal_handlers();

/// The exit routine called at a safe point once an interrupt or termination is pending;
/// it must not return (the front end passes its program_exit).
using InterruptExitFn = void (*)(int status);
void set_interrupt_exit(InterruptExitFn fn);

/// The pending signal number, or 0.
int pending_signal();

/// At a safe point: when a signal is pending, restores the terminal, prints
/// "\nStopped at user request.\n" (interrupt, status 15) or "\nReceived signal %d.\n"
/// (status 16) to standard error and calls the exit routine (std::exit when none is
/// registered). Returns only when nothing is pending.
void check_interrupt();

/// Marks a pending interrupt as if the interrupt key had been pressed (code 3 at a prompt).
void raise_interrupt();

/// Registers the file to remove when the process leaves on an interrupt or termination (at
/// a safe point, or at once on the second one): the path is copied now into storage that
/// the handler reads, which then only calls unlink. Null clears it. One path at a time;
/// false (nothing registered) for a path longer than the storage, PATH_MAX bytes.
bool set_interrupt_unlink(const char* path);

/// Hook called from the fault handler and at exit to put the terminal back; set by the
/// console. Must be async-signal-safe.
using TerminalRestoreFn = void (*)();
void set_terminal_restore(TerminalRestoreFn fn);

}  // namespace owl
