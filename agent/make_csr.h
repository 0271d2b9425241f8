// "nimbusd --make-csr DIR [--replace]": the screen makes its own key for
// mutual TLS and asks the operator's CA for a certificate. The key (EC
// P-256) never leaves the screen; the certificate request, whose subject CN
// is the device id, goes to standard output and nothing else does.
//
// The full program alone has this mode; any other arguments start the agent
// as usual.
#ifndef NIMBUSD_AGENT_MAKE_CSR_H
#define NIMBUSD_AGENT_MAKE_CSR_H

// True when the program was called as "nimbusd --make-csr ...".
bool isMakeCsrCall(int argc, char** argv);

// Reads the device id as start-up does (with its checks, its refusals
// logged), makes the key, writes it to DIR/screen.key and prints the
// request. DIR is made (0700, its missing parents
// 0755) when it does not exist. The key file is
// written whole with mode 0600 (a temporary name in DIR, flushed, then put
// in place, and DIR flushed): a kill or a full disk leaves either no key or
// the whole key. An existing DIR/screen.key is never touched unless
// --replace is given; then it is replaced whole.
//
// Returns the exit status: 0 done; 1 refused or failed, with the reason on
// standard error (no key written, nothing on standard output); 2 the
// arguments are not "--make-csr DIR [--replace]".
int runMakeCsr(int argc, char** argv);

#endif  // NIMBUSD_AGENT_MAKE_CSR_H
