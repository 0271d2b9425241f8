// Whether a process runs on the device. Two checks that match differently,
// each named for what it matches: the command handlers look for the players
// in the `ps -ef` listing, the status report asks pgrep.
#ifndef NIMBUSD_DEVICE_PROCESSES_H
#define NIMBUSD_DEVICE_PROCESSES_H

// True for a non-empty name of letters, digits, '_', '-' and '.': the only
// process names that are put into a shell command.
bool isPlainProcessName(const char* name);

// 1 when any line of `ps -ef` contains `text` anywhere (process name,
// arguments, user or another column), else 0 (also for an empty text, a text
// that is not a plain process name, or when the listing cannot be read).
int anyPsLineContains(const char* text);

// 1 when `pgrep pattern` matches the name of a running process (pgrep's own
// output, the process ids, goes to standard output), else 0 (also when the
// command cannot run, or the pattern is not a plain process name).
int pgrepMatchesProcessName(const char* pattern);

#endif  // NIMBUSD_DEVICE_PROCESSES_H
