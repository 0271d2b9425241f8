// The device's network address, as the status report carries it.
#ifndef NIMBUSD_DEVICE_NETWORK_H
#define NIMBUSD_DEVICE_NETWORK_H

extern char ipaddr[16];  // the device's IPv4 address, "" until known

// Refreshes ipaddr from wlan0's address ("" when it cannot be read).
void getLocalIpAddress();

// Removes trailing white space in place; returns str (null stays null).
char* rtrim(char* str);

#endif  // NIMBUSD_DEVICE_NETWORK_H
