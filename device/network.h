// The device's network address, as the status report carries it.
#ifndef NIMBUSD_DEVICE_NETWORK_H
#define NIMBUSD_DEVICE_NETWORK_H

// Refreshes the device's IPv4 address from wlan0's ("" when it cannot be
// read). The agent calls it after every connection to the broker.
void getLocalIpAddress();

// The address as last refreshed, dotted, at most 15 characters; "" until the
// first refresh. Valid until the next refresh.
const char* localIpAddress();

// Removes trailing white space in place; returns str (null stays null).
char* rtrim(char* str);

#endif  // NIMBUSD_DEVICE_NETWORK_H
