// Whether a named process runs on the device, as the players are looked for.
#ifndef NIMBUSD_DEVICE_PROCESSES_H
#define NIMBUSD_DEVICE_PROCESSES_H

// True for a non-empty name of letters, digits, '_', '-' and '.': the only
// process names that are put into a shell command.
bool isPlainProcessName(const char* name);

// 1 when a running process's `ps -ef` line contains `name`, else 0 (also for
// an empty name, a name that is not a plain process name, or when the process
// list cannot be read).
int isProcessRuning(const char* name);

#endif  // NIMBUSD_DEVICE_PROCESSES_H
