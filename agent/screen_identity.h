// The screen's own certificate and key for mutual TLS, as the broker session
// takes them at each connection from "/software/mqtt.ini".
//
// An operator rotates them by writing the new pair into a directory of its
// own and pointing a symbolic link at it in one rename() (the layout of
// "nimbusctl pki issue": /software/tls/identity -> identity.SERIAL/).
#ifndef NIMBUSD_AGENT_SCREEN_IDENTITY_H
#define NIMBUSD_AGENT_SCREEN_IDENTITY_H

#include <string>

#include "mqtt/tls_stack.h"

// When the certificate and the key are named in the same directory, points
// both at the directory that name resolves to now (symbolic links followed
// once), so that one connection reads them from the same pair even while
// the link is swapped. Paths in different directories, or that do not
// resolve, are left as they are (the connection then says what is wrong).
void pinIdentityDirectory(TlsSettings& settings);

// Prints and logs a warning when the screen's certificate expires within 30
// days, an error naming the day (UTC) when it has expired; nothing when it
// is valid longer or cannot be read (the connection then says why).
void reportCertificateExpiry(const TlsSettings& settings);

#endif  // NIMBUSD_AGENT_SCREEN_IDENTITY_H
